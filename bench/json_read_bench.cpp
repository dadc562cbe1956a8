// Typed reading against nlohmann's DOM parse of the same texts, and typed
// reading of one record shape at growing sizes, whose throughput per byte
// should stay flat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace bench {

// A pair of coordinates, used both as a node's place in LayerDraft and as a waypoint of a Route,
// so its Shape affects both texts.
struct Placement {
  double x = 0;
  double y = 0;
};
// layer_text fills this by position, not by name. The first four members are all strings, so
// swapping two of them would still compile and quietly put a value under the wrong key.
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

// Dense text: short numbers and names, many small tokens per byte, as in a
// laid-out diagram.
struct Spot {
  std::int64_t node_id = 0;
  double x = 0;
  double y = 0;
};
struct RouteEnd {
  std::int64_t node_id = 0;
  std::optional<std::string> side;
};
struct Route {
  std::int64_t edge_id = 0;
  std::optional<std::string> shape;
  std::vector<RouteEnd> ends;
  std::vector<Placement> waypoints;
};
// nodes and edges hold bare ids; spots and routes repeat those ids beside their geometry.
// diagram_text keeps them in step, with one spot per node id and one route per edge id.
struct Diagram {
  std::int64_t id = 0;
  std::vector<std::int64_t> nodes;
  std::vector<std::int64_t> edges;
  std::vector<Spot> spots;
  std::vector<Route> routes;
  std::string state;
};

struct Component {
  std::string id;
  std::string kind;
  // A free-form value, so the typed read still has to produce a nlohmann DOM value for this part
  // of each component.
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

// Each Shape specialization ties JSON keys to member pointers. It has to be declared before the
// first use that would instantiate the template for its type, which is why all of them stand above
// the text builders.
template <>
struct Shape<Placement> {
  static constexpr std::string_view name = "Placement";
  static constexpr auto members = json::members(json::required("x", &Placement::x), json::required("y", &Placement::y));
};
template <>
struct Shape<NodeDraft> {
  static constexpr std::string_view name = "NodeDraft";
  static constexpr auto members =
      json::members(json::required("clientKey", &NodeDraft::client_key), json::required("title", &NodeDraft::title),
                    json::required("icon", &NodeDraft::icon), json::required("summary", &NodeDraft::summary),
                    json::required("placement", &NodeDraft::placement), json::defaulted("tags", &NodeDraft::tags));
};
template <>
struct Shape<EdgeDraft> {
  static constexpr std::string_view name = "EdgeDraft";
  static constexpr auto members =
      json::members(json::required("from", &EdgeDraft::from), json::required("to", &EdgeDraft::to),
                    json::optional("label", &EdgeDraft::label, json::omit));
};
template <>
struct Shape<LayerDraft> {
  static constexpr std::string_view name = "LayerDraft";
  static constexpr auto members =
      json::members(json::required("clientKey", &LayerDraft::client_key), json::required("nodes", &LayerDraft::nodes),
                    json::defaulted("edges", &LayerDraft::edges));
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Shape<Spot> {
  static constexpr std::string_view name = "Spot";
  static constexpr auto members = json::members(json::required("nodeId", &Spot::node_id), json::required("x", &Spot::x),
                                                json::required("y", &Spot::y));
};
template <>
struct Shape<RouteEnd> {
  static constexpr std::string_view name = "RouteEnd";
  static constexpr auto members =
      json::members(json::required("nodeId", &RouteEnd::node_id), json::optional("side", &RouteEnd::side, json::omit));
};
template <>
struct Shape<Route> {
  static constexpr std::string_view name = "Route";
  static constexpr auto members =
      json::members(json::required("edgeId", &Route::edge_id), json::optional("shape", &Route::shape, json::omit),
                    json::defaulted("ends", &Route::ends), json::defaulted("waypoints", &Route::waypoints));
};
template <>
struct Shape<Diagram> {
  static constexpr std::string_view name = "Diagram";
  static constexpr auto members =
      json::members(json::required("id", &Diagram::id), json::required("nodes", &Diagram::nodes),
                    json::required("edges", &Diagram::edges), json::required("spots", &Diagram::spots),
                    json::defaulted("routes", &Diagram::routes), json::required("state", &Diagram::state));
};
template <>
struct Shape<Component> {
  static constexpr std::string_view name = "Component";
  static constexpr auto members =
      json::members(json::required("id", &Component::id), json::required("kind", &Component::kind),
                    json::defaulted("props", &Component::props), json::defaulted("children", &Component::children));
};
template <>
struct Shape<Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr auto members =
      json::members(json::required("id", &Asset::id), json::required("mediaType", &Asset::media_type),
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
    // Node 9, for example, gets the place (112.5, -29.25) and the tags plan and tag-2. The
    // quotation marks and the line break in the summary must be escaped in JSON, so each node
    // gives the readers escapes to deal with as well as plain text.
    layer.nodes.push_back(NodeDraft{fmt::format("node-{}", i),
                                    fmt::format("Step {} of the plan", i),
                                    "git-branch",
                                    fmt::format("Summary of step {}: checks the \"inputs\" and writes\nthe result.", i),
                                    Placement{i * 12.5, i * -3.25},
                                    {"plan", fmt::format("tag-{}", i % 7)}});
  }
  // Stopping at i = 98 keeps the target i + 1 on an existing node, the last being node-99. Labels
  // fall on i = 0, 3, ... 96, which is 33 of the 99 edges.
  for (int i = 0; i + 1 < 100; ++i) {
    layer.edges.push_back(EdgeDraft{fmt::format("node-{}", i), fmt::format("node-{}", i + 1),
                                    i % 3 == 0 ? std::optional<std::string>("next") : std::nullopt});
  }
  return vostrek::json::write_text(layer);
}

// A chain of `n` nodes plus a chord from every third node back to the
// first, each edge routed with two ends and two waypoints (about 240 bytes
// per node).
std::string diagram_text(int n) {
  Diagram diagram;
  diagram.id = 42;
  diagram.state = "accepted";
  std::int64_t next_edge = 1;
  // Appends one edge to both lists. The id is pushed to edges before the route takes it and
  // advances the counter; the other way round the two lists would disagree by one.
  const auto add_edge = [&](std::int64_t a, std::int64_t b) {
    diagram.edges.push_back(next_edge);
    diagram.routes.push_back(
        Route{next_edge++, "straight", {RouteEnd{b, "left"}, RouteEnd{a, {}}}, {{0.25, 0.125}, {0.7, 0.3}}});
  };
  for (int i = 1; i <= n; ++i) {
    diagram.nodes.push_back(i);
    // x divides by 9.0 so that it runs from 0 to 1, while the row comes from an integer division
    // first. Node 57 lands at x = 7/9 and y = 5/10 = 0.5. From i = 110 on y exceeds 1, reaching 10
    // at i = 1000.
    diagram.spots.push_back(Spot{i, (i % 10) / 9.0, (i / 10) / 10.0});
    if (i > 1) add_edge(i - 1, i);
    // Starting past 3 leaves out a chord to node 3, so the first one goes to node 6. That gives 8
    // edges for 8 nodes (7 in the chain, 1 chord), 131 for 100 and 1331 for 1000, so edges grow
    // about linearly with nodes.
    if (i > 3 && i % 3 == 0) add_edge(1, i);
  }
  return vostrek::json::write_text(diagram);
}

std::string detail_text() {
  DetailDocument document;
  document.version = 1;
  for (int i = 0; i < 2500; ++i) {
    Component component{fmt::format("component-{}", i), i % 2 ? "text" : "stack", nlohmann::json::object(), {}};
    component.props["label"] = fmt::format("Label {} with some words", i);
    component.props["gap"] = i % 16;
    component.props["weight"] = 0.25 * i;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. With label, gap and weight, the props cover strings, numbers, a boolean, null and
    // nesting.
    component.props["style"] = {{"align", "start"}, {"visible", true}, {"tone", nullptr}};
    // Numbers the children like a three-way heap: component 0 gets 1 to 3, component 1 gets 4 to
    // 6. From component 833 on the ids run past 2499, the last component; children are plain
    // strings here, not resolved links.
    for (int c = 1; c <= 3; ++c) component.children.push_back(fmt::format("component-{}", i * 3 + c));
    document.components.push_back(std::move(component));
  }
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int a = 0; a < 16; ++a) {
    std::string data;
    // 7 and 64 share no factor, so the index visits all 64 characters before it repeats, and a
    // shifts the start so that the assets differ. The modulus also keeps the array's terminating
    // zero out of the data. Each asset is 32 KiB, 512 KiB over all 16.
    for (int k = 0; k < 32 * 1024; ++k) data.push_back(alphabet[(k * 7 + a) % 64]);
    document.assets.push_back(Asset{fmt::format("asset-{}", a), "image/png", std::move(data)});
  }
  return vostrek::json::write_text(document);
}

template <class T>
void typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The result lives inside the loop body, so each iteration times the destruction of the value
    // as well as the read. dom does the same, which keeps the two comparable.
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

// Tokenizing as a typed read does it, onto the thread's scratch tape.
void tape(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    const vostrek::json::ScratchTape tokens(text);
    benchmark::DoNotOptimize(tokens.tape().tokens.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is built on the first call, which the benchmarks make while evaluating an argument,
// before the timed loop starts. The typed, DOM and tape runs then share the same bytes.
const std::string& layer() {
  static const std::string text = layer_text();
  return text;
}
const std::string& detail() {
  static const std::string text = detail_text();
  return text;
}

// Each text made only when its size first runs, so that building the large
// one frees nothing large before the smaller ones are measured.
const std::string& diagram(std::int64_t nodes) {
  // Each static is initialized only when control first reaches its branch. Sizes fall into three
  // buckets: an argument of 500 would measure the 1000-node text, so a new size needs its own
  // branch.
  if (nodes <= 8) {
    static const std::string text = diagram_text(8);
    return text;
  }
  if (nodes <= 100) {
    static const std::string text = diagram_text(100);
    return text;
  }
  static const std::string text = diagram_text(1000);
  return text;
}

void BM_LayerDraft_Typed(benchmark::State& state) { typed<LayerDraft>(state, layer()); }
void BM_LayerDraft_NlohmannParse(benchmark::State& state) { dom(state, layer()); }
void BM_LayerDraft_TapeOnly(benchmark::State& state) { tape(state, layer()); }
void BM_AuthoredDetail_Typed(benchmark::State& state) { typed<DetailDocument>(state, detail()); }
void BM_AuthoredDetail_NlohmannParse(benchmark::State& state) { dom(state, detail()); }
void BM_AuthoredDetail_TapeOnly(benchmark::State& state) { tape(state, detail()); }

// One shape at 8, 100 and 1000 nodes (about 1.5 KB, 23 KB and 240 KB), first
// in the run: bytes per second should barely move between sizes. They run
// before everything else and size by size because glibc raises its trim and
// mmap thresholds once a large block is freed and never lowers them; after
// that, memory that a read takes and gives back on every call no longer
// costs page faults, and a fault of that kind would not show.
void BM_GrowingDiagram_Typed(benchmark::State& state) { typed<Diagram>(state, diagram(state.range(0))); }
void BM_GrowingDiagram_TapeOnly(benchmark::State& state) { tape(state, diagram(state.range(0))); }

// Google Benchmark runs benchmarks in the order they are registered, so the order of these lines
// is part of the measurement: both runs at one size finish before the next larger text is built.
BENCHMARK(BM_GrowingDiagram_Typed)->Arg(8);
BENCHMARK(BM_GrowingDiagram_TapeOnly)->Arg(8);
BENCHMARK(BM_GrowingDiagram_Typed)->Arg(100);
BENCHMARK(BM_GrowingDiagram_TapeOnly)->Arg(100);
BENCHMARK(BM_GrowingDiagram_Typed)->Arg(1000);
BENCHMARK(BM_GrowingDiagram_TapeOnly)->Arg(1000);
BENCHMARK(BM_LayerDraft_Typed);
BENCHMARK(BM_LayerDraft_NlohmannParse);
BENCHMARK(BM_LayerDraft_TapeOnly);
BENCHMARK(BM_AuthoredDetail_Typed);
BENCHMARK(BM_AuthoredDetail_NlohmannParse);
BENCHMARK(BM_AuthoredDetail_TapeOnly);

}  // namespace
