// The largest draft layer a writer accepts (8 nodes joined by 7 edges, laid
// out, with its size justification) submitted through an agent's writer,
// against the floor of its row writes in one bare transaction on a
// connection of the same store (so with its journal, synchronous and
// foreign-key settings).
//
// Row writes of one new layer of n laid-out nodes joined by n - 1 edges: the
// layer, n node memberships, n - 1 edge memberships and n placements
// (3n, so 24 for 8 nodes). Each iteration submits a new client key, so
// every submission inserts.
//
// TMPDIR chooses the disk: /dev/shm leaves the write path's own cost.
#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/completion/authority.h"
#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/interaction_handle.h"
#include "graph/writer/edges.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "bench_store.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::BenchDb;
using vostrek::bench::run;
using vostrek::bench::run_bare_transaction_floor;

constexpr int layer_nodes = 8;

void BM_SubmitLayer(benchmark::State& state) {
  BenchDb bench;
  asio::io_context io;
  ContextInteractionRequest request{.project = std::nullopt, .thread = ThreadId::unchecked(1), .text = "draw it"};
  auto created = run(io, create_interaction_with_context(*bench.db, std::move(request)));
  if (!created) std::abort();
  const NodeId interaction = created->node.id;
  auto epoch = run(io, activate_completion_authority(*bench.db, interaction));
  if (!epoch) std::abort();
  auto writer = run(io, writer_for_completion_authority(*bench.db, {.interaction = interaction, .epoch = *epoch}));
  if (!writer) std::abort();

  LayerDraft prototype{.default_node_id = std::nullopt,
                       .client_key = {},
                       .nodes = {},
                       .edges = {},
                       .layout = LayerLayout{},
                       .size_justification = "One layer keeps the whole pipeline in view at once.",
                       .renderer = std::nullopt};
  prototype.layout->edge_shape = "straight";
  for (int i = 0; i < layer_nodes; ++i) {
    NodeDraft draft{.client_key = fmt::format("n{}", i),
                    .kind = "concept",
                    .icon = "box",
                    .title = fmt::format("Node {}", i),
                    .detail = "Some detail."};
    auto node = run(io, writer::submit_node_with_artifact(*writer, std::move(draft), AuthoredDetailChange::keep(),
                                                          std::nullopt, std::nullopt, std::nullopt));
    if (!node) std::abort();
    prototype.nodes.push_back(node->id);
    prototype.layout->placements.push_back(
        {.node_id = node->id, .x = static_cast<double>(i) / (layer_nodes - 1), .y = 0.5});
  }
  for (int i = 1; i < layer_nodes; ++i) {
    auto edge = run(io, writer::create_edge(*writer, {.client_key = fmt::format("e{}", i),
                                                      .endpoints = {prototype.nodes[i - 1], prototype.nodes[i]}}));
    if (!edge) std::abort();
    prototype.edges.push_back(edge->id);
  }

  bool failed = false;
  auto loop = [&]() -> asio::awaitable<void> {
    std::int64_t key = 0;
    for (auto _ : state) {
      auto draft = prototype;
      draft.client_key = fmt::format("layer-{}", ++key);
      auto layer = co_await writer::submit_layer_with_renderer(*writer, std::nullopt, std::move(draft));
      if (!layer) {
        if (!failed) fmt::print(stderr, "{}\n", layer.error().display());
        failed = true;
      }
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.restart();
  io.run();
  if (failed) state.SkipWithError("a submission failed");
  state.counters["layers/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubmitLayer)->UseRealTime();

// The floor: BEGIN IMMEDIATE, 3n single-row inserts into a table without
// indexes or triggers, COMMIT, on one of the store's own connections.
void BM_BareLayerRowsFloor(benchmark::State& state) { run_bare_transaction_floor(state, 3 * layer_nodes); }
BENCHMARK(BM_BareLayerRowsFloor)->UseRealTime();

}  // namespace
