// Typed reading against nlohmann's DOM parse of the same texts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace bench {

struct Placement {
  double x = 0;
  double y = 0;
};
struct NodeDraft {
  std::string client_key;
  std::string title;
  std::string icon;
  std::string summary;
  Placement placement;
  std::vector<std::string> tags;
};
struct EdgeDraft {
  std::string from;
  std::string to;
  std::optional<std::string> label;
};
struct LayerDraft {
  std::string client_key;
  std::vector<NodeDraft> nodes;
  std::vector<EdgeDraft> edges;
};

struct Component {
  std::string id;
  std::string kind;
  nlohmann::json props;
  std::vector<std::string> children;
};
struct Asset {
  std::string id;
  std::string media_type;
  std::string data;
};
struct DetailDocument {
  std::int64_t version = 0;
  std::vector<Component> components;
  std::vector<Asset> assets;
};

}  // namespace bench

namespace vostrek::json {

using namespace bench;

template <>
struct Shape<Placement> {
  static constexpr std::string_view name = "Placement";
  static constexpr auto members =
      json::members(json::required("x", &Placement::x), json::required("y", &Placement::y));
};
template <>
struct Shape<NodeDraft> {
  static constexpr std::string_view name = "NodeDraft";
  static constexpr auto members = json::members(
      json::required("clientKey", &NodeDraft::client_key), json::required("title", &NodeDraft::title),
      json::required("icon", &NodeDraft::icon), json::required("summary", &NodeDraft::summary),
      json::required("placement", &NodeDraft::placement), json::defaulted("tags", &NodeDraft::tags));
};
template <>
struct Shape<EdgeDraft> {
  static constexpr std::string_view name = "EdgeDraft";
  static constexpr auto members = json::members(json::required("from", &EdgeDraft::from),
                                                json::required("to", &EdgeDraft::to),
                                                json::optional("label", &EdgeDraft::label, json::omit));
};
template <>
struct Shape<LayerDraft> {
  static constexpr std::string_view name = "LayerDraft";
  static constexpr auto members = json::members(json::required("clientKey", &LayerDraft::client_key),
                                                json::required("nodes", &LayerDraft::nodes),
                                                json::defaulted("edges", &LayerDraft::edges));
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Shape<Component> {
  static constexpr std::string_view name = "Component";
  static constexpr auto members = json::members(
      json::required("id", &Component::id), json::required("kind", &Component::kind),
      json::defaulted("props", &Component::props), json::defaulted("children", &Component::children));
};
template <>
struct Shape<Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr auto members = json::members(json::required("id", &Asset::id),
                                                json::required("mediaType", &Asset::media_type),
                                                json::required("data", &Asset::data));
};
template <>
struct Shape<DetailDocument> {
  static constexpr std::string_view name = "DetailDocument";
  static constexpr auto members = json::members(json::required("version", &DetailDocument::version),
                                                json::required("components", &DetailDocument::components),
                                                json::required("assets", &DetailDocument::assets));
};

}  // namespace vostrek::json

namespace {

using namespace bench;

std::string layer_text() {
  LayerDraft layer;
  layer.client_key = "layer-main";
  for (int i = 0; i < 100; ++i) {
    layer.nodes.push_back(NodeDraft{fmt::format("node-{}", i), fmt::format("Step {} of the plan", i), "git-branch",
                                    fmt::format("Summary of step {}: checks the \"inputs\" and writes\nthe result.", i),
                                    Placement{i * 12.5, i * -3.25}, {"plan", fmt::format("tag-{}", i % 7)}});
  }
  for (int i = 0; i + 1 < 100; ++i) {
    layer.edges.push_back(EdgeDraft{fmt::format("node-{}", i), fmt::format("node-{}", i + 1),
                                    i % 3 == 0 ? std::optional<std::string>("next") : std::nullopt});
  }
  return vostrek::json::write_text(layer);
}

std::string detail_text() {
  DetailDocument document;
  document.version = 1;
  for (int i = 0; i < 2500; ++i) {
    Component component{fmt::format("component-{}", i), i % 2 ? "text" : "stack",
                        nlohmann::json::object(), {}};
    component.props["label"] = fmt::format("Label {} with some words", i);
    component.props["gap"] = i % 16;
    component.props["weight"] = 0.25 * i;
    component.props["style"] = {{"align", "start"}, {"visible", true}, {"tone", nullptr}};
    for (int c = 1; c <= 3; ++c) component.children.push_back(fmt::format("component-{}", i * 3 + c));
    document.components.push_back(std::move(component));
  }
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int a = 0; a < 16; ++a) {
    std::string data;
    for (int k = 0; k < 32 * 1024; ++k) data.push_back(alphabet[(k * 7 + a) % 64]);
    document.assets.push_back(Asset{fmt::format("asset-{}", a), "image/png", std::move(data)});
  }
  return vostrek::json::write_text(document);
}

template <class T>
void typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto read = vostrek::json::read_text<T>(text);
    if (!read) state.SkipWithError(read.error().with_path().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void dom(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void tape(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto tokens = vostrek::json::tokenize(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string& layer() {
  static const std::string text = layer_text();
  return text;
}
const std::string& detail() {
  static const std::string text = detail_text();
  return text;
}

void BM_LayerDraft_Typed(benchmark::State& state) { typed<LayerDraft>(state, layer()); }
void BM_LayerDraft_NlohmannParse(benchmark::State& state) { dom(state, layer()); }
void BM_LayerDraft_TapeOnly(benchmark::State& state) { tape(state, layer()); }
void BM_AuthoredDetail_Typed(benchmark::State& state) { typed<DetailDocument>(state, detail()); }
void BM_AuthoredDetail_NlohmannParse(benchmark::State& state) { dom(state, detail()); }
void BM_AuthoredDetail_TapeOnly(benchmark::State& state) { tape(state, detail()); }

BENCHMARK(BM_LayerDraft_Typed);
BENCHMARK(BM_LayerDraft_NlohmannParse);
BENCHMARK(BM_LayerDraft_TapeOnly);
BENCHMARK(BM_AuthoredDetail_Typed);
BENCHMARK(BM_AuthoredDetail_NlohmannParse);
BENCHMARK(BM_AuthoredDetail_TapeOnly);

}  // namespace
