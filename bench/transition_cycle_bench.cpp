// One completion's advance to its response and return to it, with the
// do-nothing search index, against the floor of the rows the two
// transitions write, in bare transactions on a connection of the same
// store.
//
// The response holds 20 nodes. A layer takes at most 8, so they sit in a
// root layer of 8 nodes whose first two expand into layers of 6; each layer
// is a chain (7 + 5 + 5 edges). Authoring is not timed.
//
// Rows of the advance: promotions of 3 layers, 20 nodes, 17 edges and the 2
// expand actions, 2 layer_actions, the revision, the head, the outbox event
// and the target's index revision (48). Rows of the return to the persisted
// current: the root action's promotion, the completions row, the revision,
// the head, the outbox event and the target's index revision (6).
//
// TMPDIR chooses the disk: /dev/shm leaves the write path's own cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_store.h"
#include "graph/completion/authority.h"
#include "graph/completion/current.h"
#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/interaction_handle.h"
#include "graph/writer/actions.h"
#include "graph/writer/edges.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::BenchDb;
using vostrek::bench::run;
using vostrek::bench::run_bare_transactions_floor;

template <class T>
T must(GraphResult<T> result) {
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    std::abort();
  }
  return std::move(*result);
}

// A chain of `count` new nodes in one laid-out layer.
GraphLayer chain_layer(asio::io_context& io, const GraphWriter& writer, const std::string& key, int count,
                       std::vector<NodeId>* nodes_out) {
  LayerDraft draft{.default_node_id = std::nullopt,
                   .client_key = key,
                   .nodes = {},
                   .edges = {},
                   .layout = LayerLayout{},
                   .size_justification = "The chain reads best as one view.",
                   .renderer = std::nullopt};
  draft.layout->edge_shape = "straight";
  for (int i = 0; i < count; ++i) {
    NodeDraft node{.client_key = fmt::format("{}-n{}", key, i),
                   .kind = "concept",
                   .icon = "box",
                   .title = fmt::format("Node {}", i),
                   .detail = "Some detail."};
    auto stored = must(run(io, writer::submit_node_with_artifact(writer, std::move(node), AuthoredDetailChange::keep(),
                                                                 std::nullopt, std::nullopt, std::nullopt)));
    draft.nodes.push_back(stored.id);
    draft.layout->placements.push_back({.node_id = stored.id, .x = static_cast<double>(i) / (count - 1), .y = 0.5});
  }
  for (int i = 1; i < count; ++i) {
    auto edge = must(run(io, writer::create_edge(writer, {.client_key = fmt::format("{}-e{}", key, i),
                                                          .endpoints = {draft.nodes[i - 1], draft.nodes[i]}})));
    draft.edges.push_back(edge.id);
  }
  *nodes_out = draft.nodes;
  return must(run(io, writer::submit_layer_with_renderer(writer, std::nullopt, std::move(draft))));
}

ActionDraft expand(std::string key, NodeId source, std::optional<LayerId> from, LayerId target) {
  return ActionDraft{.client_key = std::move(key),
                     .source_node_id = source,
                     .source_layer_id = from,
                     .kind = ActionKind::navigate,
                     .relation = NavigateRelation::expand,
                     .label = "Open",
                     .target_layer_id = target};
}

struct Response {
  GraphWriter writer;
  LayerId root_layer;
};

Response author(asio::io_context& io, const GraphDatabase& db, std::int64_t thread) {
  ContextInteractionRequest request{.project = std::nullopt, .thread = ThreadId::unchecked(thread), .text = "explain"};
  auto created = must(run(io, create_interaction_with_context(db, std::move(request))));
  const NodeId interaction = created.node.id;
  auto epoch = must(run(io, activate_completion_authority(db, interaction)));
  auto writer = must(run(io, writer_for_completion_authority(db, {.interaction = interaction, .epoch = epoch})));

  std::vector<NodeId> root_nodes, first_nodes, second_nodes;
  GraphLayer first = chain_layer(io, writer, "first", 6, &first_nodes);
  GraphLayer second = chain_layer(io, writer, "second", 6, &second_nodes);
  GraphLayer root = chain_layer(io, writer, "root", 8, &root_nodes);
  must(run(io, writer::add_action_with_prepared_icon(writer, expand("open-first", root_nodes[0], root.id, first.id),
                                                     std::nullopt)));
  must(run(io, writer::add_action_with_prepared_icon(writer, expand("open-second", root_nodes[1], root.id, second.id),
                                                     std::nullopt)));
  must(run(io, writer::add_action_with_prepared_icon(writer, expand("answer", interaction, std::nullopt, root.id),
                                                     std::nullopt)));
  return {std::move(writer), root.id};
}

void BM_AdvanceAndReturn(benchmark::State& state) {
  BenchDb bench;
  asio::io_context io;
  std::int64_t thread = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Response response = author(io, *bench.db, ++thread);
    state.ResumeTiming();
    must(run(io, completion::transition_current(response.writer, "advance", 0,
                                                current_transition::Advance{response.root_layer})));
    must(run(io, completion::transition_current(response.writer, "return", 1,
                                                current_transition::Return{response.root_layer})));
  }
  state.counters["cycles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdvanceAndReturn)->UseRealTime();

// Two bare transactions per cycle, with the two transitions' row counts.
void BM_BareCycleRowsFloor(benchmark::State& state) { run_bare_transactions_floor(state, {48, 6}); }
BENCHMARK(BM_BareCycleRowsFloor)->UseRealTime();

}  // namespace
