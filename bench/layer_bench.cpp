// Layer validation and writing at 100 nodes (far past the 8 a layer may
// hold, so the collected checks meet real work) and at 8 nodes, where a
// valid candidate runs all five phases.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/model/layer.h"
#include "support/json/record.h"

namespace {

using namespace vostrek::graph;

// Holds one layer in each form the benchmarks need: the draft lists node and edge ids, nodes and
// edges hold the records behind those ids, and layer is the finished record for the JSON runs.
struct Fixture {
  LayerDraft draft;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  GraphLayer layer;
};

// A chain 1-2-…-n plus a chord from every third node back to node 1, each
// edge routed with sides and two waypoints.
Fixture make_layer(int n) {
  Fixture f;
  f.draft.client_key = "bench-layer";
  f.draft.default_node_id = NodeId::unchecked(1);
  f.draft.size_justification = "A larger layer keeps the whole pipeline visible at once.";
  LayerLayout layout;
  layout.edge_shape = "elbow-horizontal";
  std::int64_t next_edge = 1;
  // Each edge id goes into three places: the draft, the edge records and the routes of the layout.
  // They have to agree, since the checks below take these lists side by side.
  const auto add_edge = [&](std::int64_t a, std::int64_t b) {
    const EdgeId id = EdgeId::unchecked(next_edge++);
    f.draft.edges.push_back(id);
    f.edges.push_back(GraphEdge{id, {NodeId::unchecked(a), NodeId::unchecked(b)}, RecordState::draft});
    // The last coordinate is the double next to 0.3 and needs 17 significant digits to read back
    // unchanged, so number handling meets a long case beside short ones such as 0.25.
    layout.edge_routes.push_back(EdgeRoute{id,
                                           "straight",
                                           {EdgeEnd{NodeId::unchecked(b), "left"}, EdgeEnd{NodeId::unchecked(a), {}}},
                                           {LayoutPoint{0.25, 0.125}, LayoutPoint{0.7, 0.30000000000000004}}});
  };
  for (int i = 1; i <= n; ++i) {
    const NodeId id = NodeId::unchecked(i);
    f.draft.nodes.push_back(id);
    // Up to i = 100 both coordinates stay within 0 to 1 and no two nodes share a place: node 57
    // gets (7/9, 0.5), node 100 gets (0, 1).
    layout.placements.push_back(NodePlacement{id, (i % 10) / 9.0, (i / 10) / 10.0});
    GraphNode node;
    node.id = id;
    node.kind = "concept";
    node.icon = "compass";
    node.title = "Step " + std::to_string(i);
    node.detail = "What happens at this step of the pipeline.";
    f.nodes.push_back(std::move(node));
    if (i > 1) add_edge(i - 1, i);
    if (i > 3 && i % 3 == 0) add_edge(1, i);
  }
  // The layout is copied into the draft only once the loop has filled it, and the layer below
  // copies from the draft, so both steps must stay after the loop and in this order.
  f.draft.layout = layout;
  f.layer = GraphLayer{f.draft.default_node_id, LayerId::unchecked(42), f.draft.client_key, f.draft.nodes,
                       f.draft.edges,           f.draft.layout,         std::nullopt,       RecordState::accepted};
  return f;
}

// Both fixtures are built on the first call, ahead of the timed loop. An n other than 100 gets the
// 8-node one, so a new Arg needs a fixture here too.
const Fixture& layer_of(int n) {
  static const Fixture hundred = make_layer(100);
  static const Fixture eight = make_layer(8);
  return n == 100 ? hundred : eight;
}

void BM_ValidateAuthoredLayout(benchmark::State& state) {
  const Fixture& f = layer_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = validate_authored_layout(f.draft.layout, f.draft.nodes, f.draft.edges);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateAuthoredLayout)->Arg(8)->Arg(100);

void BM_ValidateEdgeRouteEnds(benchmark::State& state) {
  const Fixture& f = layer_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = validate_edge_route_ends(*f.draft.layout, f.edges);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateEdgeRouteEnds)->Arg(8)->Arg(100);

void BM_ValidateConnected(benchmark::State& state) {
  const Fixture& f = layer_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = validate_connected(f.draft.nodes, f.edges);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateConnected)->Arg(8)->Arg(100);

// At 100 nodes the candidate stops after the collected checks with the node
// count finding; at 8 it passes every phase.
void BM_LayerCandidateValidate(benchmark::State& state) {
  const Fixture& f = layer_of(static_cast<int>(state.range(0)));
  const LayerCandidate candidate{f.draft, f.nodes, f.edges};
  // Checked once before timing, since a refused small layer could stop early and make the loop
  // measure less work. The 100-node layer is expected to be refused, so it skips this check.
  if (state.range(0) <= 8 && !candidate.validate()) {
    state.SkipWithError(candidate.validate().error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = candidate.validate();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LayerCandidateValidate)->Arg(8)->Arg(100);

void BM_WriteGraphLayer(benchmark::State& state) {
  const Fixture& f = layer_of(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vostrek::json::write_text(f.layer);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteGraphLayer)->Arg(8)->Arg(100);

void BM_ReadGraphLayer(benchmark::State& state) {
  const Fixture& f = layer_of(static_cast<int>(state.range(0)));
  // Written once outside the loop, so that only the reading is timed.
  const std::string text = vostrek::json::write_text(f.layer);
  for (auto _ : state) {
    auto layer = vostrek::json::read_text<GraphLayer>(text);
    benchmark::DoNotOptimize(layer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadGraphLayer)->Arg(8)->Arg(100);

}  // namespace
