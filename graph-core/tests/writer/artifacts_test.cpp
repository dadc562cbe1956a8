// Artifact fingerprints through the writer on a real store file: which
// draft artifacts a completion would present, and the pin of a checked
// fingerprint that only a draft of the writer's own interaction takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"

namespace vostrek::graph {
namespace {

using testing::outcome;
using Json = nlohmann::json;

const Json pdf = Json::parse(R"({"kind":"pdf","source":{"file":"docs/report.pdf"}})");
const Json url = Json::parse(R"({"kind":"url","source":{"url":"https://example.com/"}})");
const std::string fingerprint = "sha256:" + std::string(64, 'a');

class ArtifactPins : public testing::WriterFixture {
 protected:
  void SetUp() override {
    open(std::make_shared<NoSearchIndex>());
    const NodeId own = interaction(5);
    writer_.emplace(agent(own));
  }

  NodeId artifact_node(std::string key, Json artifact) {
    Json fingerprinted = std::move(artifact);
    if (fingerprinted["kind"] == "pdf") fingerprinted["fingerprint"] = "sha256:" + std::string(64, '0');
    auto node = run(writer_->submit_node_with_artifact(node_draft(std::move(key)), AuthoredDetailChange::keep(),
                                                       std::nullopt, std::nullopt, std::move(fingerprinted)));
    if (!node) throw std::runtime_error(node.error().display());
    return node->id;
  }

  // Artifact nodes sit alone in a layer drawn by the artifact renderer.
  GraphLayer artifact_layer(std::string key, NodeId node) {
    auto stored = run(writer_->submit_layer_with_renderer("artifact", layer_draft(std::move(key), {node}, {})));
    if (!stored) throw std::runtime_error(stored.error().display());
    return std::move(*stored);
  }

  std::vector<std::int64_t> listed(std::optional<CurrentTransition> transition) {
    auto artifacts = run(writer_->draft_artifacts_for(std::move(transition)));
    EXPECT_TRUE(artifacts) << artifacts.error().display();
    std::vector<std::int64_t> ids;
    if (artifacts) {
      for (const auto& [id, artifact] : *artifacts) ids.push_back(id.value());
    }
    return ids;
  }

  std::optional<GraphWriter> writer_;
};

TEST_F(ArtifactPins, OnlyDraftArtifactsOfLiveLayersArePresented) {
  const NodeId shown = artifact_node("shown", pdf);
  const NodeId link = artifact_node("link", url);
  const NodeId hidden = artifact_node("hidden", pdf);
  const NodeId loose = artifact_node("loose", pdf);
  const NodeId plain = submit_node(*writer_, "plain").id;
  artifact_layer("a", shown);
  artifact_layer("b", link);
  layer(*writer_, layer_draft("c", {plain}, {}));
  const GraphLayer stopped = artifact_layer("d", hidden);
  sql(fmt::format("UPDATE layers SET state='stopped' WHERE id={}", stopped.id.value()));
  (void)loose;

  EXPECT_EQ(listed(std::nullopt), (std::vector<std::int64_t>{shown.value(), link.value()}));
  EXPECT_EQ(listed(current_transition::Advance{.layer_id = stopped.id}),
            (std::vector<std::int64_t>{shown.value(), link.value()}));
  EXPECT_EQ(listed(current_transition::Stop{.reason = "user_stopped"}), std::vector<std::int64_t>{});

  // A newer authority makes the writer's listing fail, not come back empty.
  (void)agent(writer_->scope().root);
  auto stale = run(writer_->draft_artifacts_for(std::nullopt));
  EXPECT_EQ(outcome(stale),
            "authority_generation_expired @authority: This completion broker generation is expired or "
            "terminal.");
}

TEST_F(ArtifactPins, APinWritesOnlyACanonicalFingerprintIntoAnOwnDraft) {
  const NodeId own = artifact_node("own", pdf);
  const NodeId accepted = artifact_node("accepted", pdf);
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", accepted.value()));
  const GraphWriter other = agent(interaction(6));
  const NodeId theirs = [&] {
    auto node = run(other.submit_node_with_artifact(node_draft("theirs"), AuthoredDetailChange::keep(), std::nullopt,
                                                    std::nullopt, std::nullopt));
    return node->id;
  }();

  struct Case {
    std::string name;
    NodeId node;
    std::string fingerprint;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"an upper-case digest", own, "sha256:" + std::string(64, 'A'),
       "artifact_fingerprint_missing @artifact.fingerprint: File artifacts are fingerprinted by Vostrek when "
       "submitted; resubmit the node."},
      {"an accepted node", accepted, fingerprint, fmt::format("not found: draft artifact node {}", accepted.value())},
      {"another interaction's draft", theirs, fingerprint,
       fmt::format("not found: draft artifact node {}", theirs.value())},
      {"an own draft", own, fingerprint, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(run(writer_->pin_artifact_fingerprint(c.node, pdf, c.fingerprint))), c.outcome);
  }
  EXPECT_EQ(scalar(fmt::format(
                "SELECT artifact='{}' FROM nodes WHERE id={}",
                Json{{"kind", "pdf"}, {"source", {{"file", "docs/report.pdf"}}}, {"fingerprint", fingerprint}}.dump(),
                own.value())),
            1);
  EXPECT_EQ(scalar(fmt::format("SELECT artifact LIKE '%00000000%' FROM nodes WHERE id={}", accepted.value())), 1);
}

}  // namespace
}  // namespace vostrek::graph
