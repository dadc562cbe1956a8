// The search index's two heavy paths on disk.
//
// Publication: one accepted publication whose layer holds 100 nodes and 150
// edges (353 index elements), through the handle as the graph core drives
// it, into an empty store and into one that already holds 1,000 of them.
// Each iteration publishes new ids into the thread's next revision.
//
// In-line rebuild: a graph store of 250 accepted completions, each one
// interaction whose root layer of 8 nodes expands into four more layers of
// 8 (40 nodes, 35 edges, 5 actions), so 10,000 layer nodes in 25 threads,
// authored once through the graph core (not timed); then start-up's opening
// with no index directory, which builds, checks and publishes a whole
// generation; and the reopening that finds it in step.
// VOSTREK_REBUILD_COMPLETIONS authors another number of completions.
//
// TMPDIR chooses the disk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authored_completions.h"
#include "bench_store.h"
#include "graph/database.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/reconcile.h"
#include "search_index_bench.h"

namespace {

namespace asio = boost::asio;
namespace si = vostrek::graph_server::search_index;
using namespace vostrek::graph;
using vostrek::bench::IndexOnDisk;
using vostrek::bench::layer_publication;
using vostrek::bench::must;
using vostrek::bench::publish;
using vostrek::bench::run;

constexpr int layer_nodes = 100;
constexpr int layer_edges = 150;

void publish_layers(benchmark::State& state, int already) {
  IndexOnDisk at;
  asio::io_context io;
  const auto target = SearchTarget::thread(ThreadId::unchecked(1));
  SearchIndexRevision revision = 0;
  std::int64_t base = 0;
  for (int i = 0; i < already; ++i) {
    base += 1000;
    publish(io, *at.index, target, ++revision, layer_publication(base, layer_nodes, layer_edges));
  }
  for (auto _ : state) {
    state.PauseTiming();
    base += 1000;
    auto publication = layer_publication(base, layer_nodes, layer_edges);
    state.ResumeTiming();
    publish(io, *at.index, target, ++revision, std::move(publication));
  }
  state.counters["elements"] = 1 + 1 + layer_nodes * 2 + layer_edges + 1;
}

void BM_PublishLayer(benchmark::State& state) { publish_layers(state, 0); }
BENCHMARK(BM_PublishLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishLayerAfter1000(benchmark::State& state) { publish_layers(state, 1000); }
BENCHMARK(BM_PublishLayerAfter1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// ---- In-line rebuild ----

int completion_count() {
  const char* given = std::getenv("VOSTREK_REBUILD_COMPLETIONS");
  return given != nullptr ? std::max(1, std::atoi(given)) : 250;
}
constexpr int threads = 25;

// Authored once for every rebuild benchmark; the index directory beside it
// is removed before each in-line rebuild.
struct AuthoredStore {
  vostrek::bench::BenchDb bench;

  AuthoredStore() {
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    const int completions = completion_count();
    for (int i = 0; i < completions; ++i) vostrek::bench::author_completion(io, *bench.db, 1 + i % threads, i);
    fmt::print(stderr, "authored {} completions, {} layer nodes, in {:.1f} s\n", completions,
               bench.count("SELECT count(*) FROM layer_nodes"),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  std::filesystem::path graph_store() const { return bench.dir / "graph.sqlite3"; }
  std::filesystem::path index_directory() const { return si::StoreLayout::beside(graph_store()).root; }

  std::size_t generation_count() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(si::StoreLayout::beside(graph_store()).generations())) {
      ++count;
    }
    return count;
  }
};

AuthoredStore& authored() {
  static AuthoredStore store;
  return store;
}

// Start-up gives the whole opening 60 s; the benchmark allows more so that
// a rebuild past that limit is still measured ("within_limit" tells).
constexpr std::chrono::seconds measured_limit{900};

std::shared_ptr<si::DodovadSearchIndex> open_reconciled(asio::io_context& io, const AuthoredStore& store) {
  return must(
      run(io, si::open_reconciled(store.graph_store(), *store.bench.db, si::store_query_timeout, measured_limit)),
      "open reconciled");
}

void BM_InlineRebuild(benchmark::State& state) {
  auto& store = authored();
  asio::io_context io;
  bool within_limit = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(store.index_directory());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto index = open_reconciled(io, store);
    within_limit = within_limit && std::chrono::steady_clock::now() - start < si::rebuild_time_limit;
    // Start-up keeps the store open; its closing is not part of the opening.
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(store.bench.count("SELECT count(*) FROM layer_nodes"));
  state.counters["within_limit"] = within_limit ? 1 : 0;
}
BENCHMARK(BM_InlineRebuild)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_ReopenInStep(benchmark::State& state) {
  auto& store = authored();
  asio::io_context io;
  (void)open_reconciled(io, store);  // an index in step, whatever ran before
  const std::size_t generations = store.generation_count();
  for (auto _ : state) {
    auto index = open_reconciled(io, store);
    state.PauseTiming();
    if (index->rebuilding()) state.SkipWithError("the reopening found the index out of step");
    index.reset();
    state.ResumeTiming();
  }
  // A reopening in step builds no generation.
  if (store.generation_count() != generations) state.SkipWithError("the reopening rebuilt the index");
}
BENCHMARK(BM_ReopenInStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
