// Cost of the write-order and search-publication guards on an uncontended
// indexed write, against a loop that awaits nothing but a trivial coroutine.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "graph/database.h"
#include "testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
using vostrek::graph::GraphDatabase;
using vostrek::graph::NoSearchIndex;
using vostrek::graph::ProjectId;
using vostrek::graph::SearchTarget;

// The folder outlives the database: members are destroyed in reverse.
struct BenchDb {
  vostrek::testing::TempDir dir{"vostrek-bench"};
  std::unique_ptr<GraphDatabase> db;
  BenchDb() {
    // The index is a NoSearchIndex, so opening the database brings no real search index into the
    // timings.
    auto opened = GraphDatabase::open_with_index(dir / "graph.sqlite3", std::make_shared<NoSearchIndex>());
    if (!opened) std::abort();
    db = std::make_unique<GraphDatabase>(std::move(*opened));
  }
};

asio::awaitable<int> nothing() { co_return 1; }

// The loop runs inside one coroutine, so spawning and io_context start-up stay outside the timed
// iterations and only the await is measured.
asio::awaitable<void> baseline_loop(benchmark::State* state) {
  for (auto _ : *state) benchmark::DoNotOptimize(co_await nothing());
}

asio::awaitable<void> guards_loop(benchmark::State* state, const GraphDatabase* db, SearchTarget target) {
  for (auto _ : *state) {
    // Both guards are locals of the loop body: publication is released first, then order, before
    // the next iteration asks for the same target again. Nothing else runs on the io_context, so
    // neither is contended.
    auto order = co_await db->order_writes_to(target);
    auto publication = co_await db->enter_search_publication();
    benchmark::DoNotOptimize(publication.owns_lock());
  }
}

void BM_AwaitBaseline(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, baseline_loop(&state), asio::detached);
  // Blocks until the coroutine has finished, which keeps the pointer to state valid throughout.
  io.run();
}
BENCHMARK(BM_AwaitBaseline);

void BM_OrderAndPublicationGuards(benchmark::State& state) {
  BenchDb bench;
  // Declared after bench so that it is destroyed first, and any coroutine frame it still holds
  // goes before the database that frame points to.
  asio::io_context io;
  asio::co_spawn(io, guards_loop(&state, bench.db.get(), SearchTarget::project(ProjectId::unchecked(1))),
                 asio::detached);
  io.run();
}
BENCHMARK(BM_OrderAndPublicationGuards);

// The ordering table holds many finished targets: each write prunes them.
void BM_GuardsRotatingTargets(benchmark::State& state) {
  BenchDb bench;
  asio::io_context io;
  auto loop = [](benchmark::State* s, const GraphDatabase* db) -> asio::awaitable<void> {
    std::int64_t next = 1;
    for (auto _ : *s) {
      // Targets cycle through project ids 1 to 64: next = 1 gives 2, 63 gives 64, and 64 wraps to
      // 1.
      auto order = co_await db->order_writes_to(SearchTarget::project(ProjectId::unchecked(next++ % 64 + 1)));
      auto publication = co_await db->enter_search_publication();
      benchmark::DoNotOptimize(publication.owns_lock());
    }
  };
  asio::co_spawn(io, loop(&state, bench.db.get()), asio::detached);
  io.run();
}
BENCHMARK(BM_GuardsRotatingTargets);

}  // namespace
