// The app server's read of an accepted-closures answer of 2,000 layers:
// from the parsed answer value into records, beside the floor of parsing
// the answer's bytes into that value.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/conversation_snapshot.h"
#include "support/json/record.h"

namespace {

constexpr int layer_count = 2000;

// One closure whose root layer opens the next through a node's navigate
// action, layer after layer; each layer holds two nodes joined by an edge
// and is laid out. Written with members sorted, as the graph server does.
std::string accepted_closures_answer() {
  const auto node = [](std::int64_t id) {
    return fmt::format(
        R"({{"detail":"The step numbered {0}, with a sentence of detail.","icon":"box","id":{0},"kind":"concept","leasedActionId":null,"state":"accepted","title":"Step {0}"}})",
        id);
  };
  std::string layers;
  for (std::int64_t i = 1; i <= layer_count; ++i) {
    const std::int64_t a = 2 * i + 100;
    const std::int64_t b = a + 1;
    std::string actions = "[]";
    if (i < layer_count) {
      actions = fmt::format(
          R"([{{"description":null,"icon":null,"id":{0},"interactionText":null,"kind":"navigate","label":"Open","relation":"expand","sourceLayerId":{1},"sourceNodeId":{2},"state":"accepted","targetLayerId":{3},"variant":"pill"}}])",
          i + 50000, i, b, i + 1);
    }
    if (i > 1) layers += ',';
    layers += fmt::format(
        R"({{"actions":{0},"edges":[{{"endpoints":[{1},{2}],"id":{3},"state":"accepted"}}],"layer":{{"edges":[{3}],"id":{4},"layout":{{"edgeShape":"straight","placements":[{{"nodeId":{1},"x":0.25,"y":0.5}},{{"nodeId":{2},"x":0.75,"y":0.5}}],"version":1}},"nodes":[{1},{2}],"state":"accepted"}},"nodes":[{5},{6}]}})",
        actions, a, b, i + 90000, i, node(a), node(b));
  }
  std::string revisions;
  for (std::int64_t i = 1; i <= layer_count; ++i) {
    if (i > 1) revisions += ',';
    revisions += fmt::format(R"("{}":{})", 2 * i + 100, i % 7);
  }
  const std::string root =
      R"({"description":null,"icon":null,"id":50000,"interactionText":null,"kind":"navigate","label":"Open","relation":"expand","sourceLayerId":null,"sourceNodeId":7,"state":"accepted","targetLayerId":1,"variant":"pill"})";
  return fmt::format(
      R"({{"boundInputs":[],"closures":[{{"detailAssetRevisions":{{{0}}},"hasPersistentMutations":false,"hasReusableInvocations":false,"interaction":{1},"layers":[{2}],"nodeId":7,"rootAction":{3},"rootLayerId":1}}],"exhaustedActionIds":[],"exhaustedActionSources":[],"invocations":[]}})",
      revisions,
      R"({"detail":"Draw it","icon":"user","id":7,"kind":"user-interaction","leasedActionId":null,"state":"accepted","title":"Draw it"})",
      layers, root);
}

const std::string& answer() {
  static const std::string text = accepted_closures_answer();
  return text;
}

// The floor: the answer's bytes into a parsed value.
void BM_ParseAnswerBytes(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAnswerBytes)->Unit(benchmark::kMillisecond);

// The parsed value into records, as the runtime client reads it.
void BM_ReadRecordsFromValue(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(answer());
  {
    auto read =
        vostrek::json::read_value<vostrek::graph::ConversationGraphSnapshot>(value, vostrek::json::Profile::app);
    if (!read || read->closures.size() != 1 || !read->closures[0] ||
        read->closures[0]->layers.size() != static_cast<std::size_t>(layer_count)) {
      state.SkipWithError(read ? "unexpected shape" : read.error().message.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto read =
        vostrek::json::read_value<vostrek::graph::ConversationGraphSnapshot>(value, vostrek::json::Profile::app);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_ReadRecordsFromValue)->Unit(benchmark::kMillisecond);

}  // namespace
