// Resolving one layer of 100 nodes, 150 edges and 20 actions for a reader,
// on a real store file: accepted (snapshot actions) and draft (actions
// gathered per member node).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/store.h"
#include "support/sqlite/connection.h"
#include "testing/temp_dir.h"

namespace {

using vostrek::graph::LayerId;
using vostrek::graph::NodeId;
using vostrek::graph::ThreadId;
using vostrek::graph::storage::ReaderScope;
using vostrek::graph::storage::SqliteGraphStore;

// node_count and edge_count size the script and are also what resolve_layer checks each answer
// against. edge_count must stay within what the edge loop can produce, since that loop ends only
// on reaching it.
constexpr int node_count = 100;
constexpr int edge_count = 150;
constexpr int action_count = 20;

// Layer 1 is accepted, layer 2 a draft of the reader with the same members.
std::string fixture() {
  // One BEGIN and COMMIT around the script make it a single commit. Node 1 is the interaction that
  // the later nodes, edges, layers and actions name as owner, and the reader in resolve_layer
  // carries the same id.
  std::string sql =
      "BEGIN;"
      "INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state) "
      "VALUES (1,10,'user-interaction','user','A','A','accepted');";
  for (int i = 0; i < node_count; ++i) {
    sql += fmt::format(
        "INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key,authored_detail) "
        "VALUES ({0},10,'concept','circle','node {0}','detail of node {0}','accepted',1,'n{0}','{{\"v\":1}}');",
        100 + i);
  }
  int edges = 0;
  // Joins nodes at a growing distance, so no pair repeats: step 1 chains neighbours (99 edges),
  // step 2 starts from every second node (49 more), and step 3 adds 100-103 and 102-105 to reach
  // 150.
  for (int step = 1; edges < edge_count; ++step) {
    for (int i = 0; i + step < node_count && edges < edge_count; i += step == 1 ? 1 : 2) {
      ++edges;
      sql += fmt::format(
          "INSERT INTO edges(id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) "
          "VALUES ({},10,{},{},'accepted',1,'e{}');",
          edges, 100 + i, 100 + i + step, edges);
    }
  }
  for (int layer = 1; layer <= 2; ++layer) {
    sql += fmt::format(
        "INSERT INTO layers(id,thread_id,state,owner_interaction_id,client_key,layout_schema_version) "
        "VALUES ({0},10,'{1}',1,'l{0}',1);",
        layer, layer == 1 ? "accepted" : "draft");
    for (int i = 0; i < node_count; ++i) {
      sql += fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({0},{1},{2});", layer, 100 + i, i);
      // Ten nodes to a row, both coordinates below 1: i = 37 lands at x 0.7, y 0.3.
      sql += fmt::format("INSERT INTO layer_placements(layer_id,node_id,position,x,y) VALUES ({},{},{},{},{});", layer,
                         100 + i, i, (i % 10) / 10.0, (i / 10) / 10.0);
    }
    for (int e = 1; e <= edge_count; ++e) {
      sql += fmt::format("INSERT INTO layer_edges(layer_id,edge_id,position) VALUES ({},{},{});", layer, e, e - 1);
    }
  }
  for (int a = 1; a <= action_count; ++a) {
    // The remainder applies to a * 5 before 100 is added: a = 1 starts at node 105, a = 19 at 195,
    // and a = 20 wraps to 100, so the sources are distinct. Only layer 1 gets layer_actions rows.
    sql += fmt::format(
        "INSERT INTO actions(id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,"
        "source_layer_id) VALUES ({0},10,{1},'navigate','action {0}','accepted',1,'a{0}',1);"
        "INSERT INTO layer_actions(layer_id,action_id,position) VALUES (1,{0},{2});",
        a, 100 + a * 5 % node_count, a - 1);
  }
  sql += "COMMIT;";
  return sql;
}

// Members are destroyed in reverse: connection, store, then the folder.
struct Fixture {
  vostrek::testing::TempDir dir{"vostrek-layer-bench"};
  std::optional<SqliteGraphStore> store;
  std::optional<vostrek::sqlite::Connection> connection;

  Fixture() {
    store.emplace(SqliteGraphStore::open(dir / "graph.sqlite").value());
    connection.emplace(store->acquire_sync().value());
    // A script that fails ends the process, so no timing is reported over a partly filled store.
    if (!connection->execute_script(fixture())) std::abort();
  }
};

void resolve_layer(benchmark::State& state, std::int64_t layer, bool accepted_only) {
  Fixture fixture;
  const ReaderScope reader{
      .project = std::nullopt, .thread = ThreadId::unchecked(10), .interaction = NodeId::unchecked(1)};
  // One read transaction spans all iterations, which keeps its opening out of the timing. Declared
  // after the fixture, it is destroyed before the connection it came from.
  auto transaction = fixture.connection->begin_read().value();
  for (auto _ : state) {
    auto resolved =
        vostrek::graph::storage::layers::resolve(transaction, reader, LayerId::unchecked(layer), accepted_only);
    if (!resolved || resolved->nodes.size() != node_count || resolved->edges.size() != edge_count) {
      // SkipWithError does not end the loop by itself, hence the break.
      state.SkipWithError(resolved ? "wrong member count" : resolved.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(resolved);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolveAcceptedLayer(benchmark::State& state) { resolve_layer(state, 1, true); }
void BM_ResolveDraftLayer(benchmark::State& state) { resolve_layer(state, 2, false); }

BENCHMARK(BM_ResolveAcceptedLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveDraftLayer)->Unit(benchmark::kMicrosecond);

}  // namespace
