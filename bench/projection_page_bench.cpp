// A follower's projection page of 500 events: 100 projection-enabled
// completions with six events each (their initialisation and five
// transitions), interleaved in the outbox with the events of 100
// completions that are not followed. Each call reads the 100 states and
// 501 event rows in one read transaction; the events after the page's end
// make hasMore true. Latencies of single calls, p50 and p99, through the
// asynchronous operation (blocking-pool hop included).
//
// TMPDIR chooses the disk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench_store.h"
#include "graph/completion/projections.h"
#include "graph/database_settings.h"
#include "graph/interaction_creation.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::BenchDb;
using vostrek::bench::run;

template <class T>
T must(GraphResult<T> result) {
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    std::abort();
  }
  return std::move(*result);
}

void must(GraphResult<void> result) {
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    std::abort();
  }
}

constexpr int followed_count = 100;
constexpr int transitions_each = 5;

NodeId create(asio::io_context& io, const GraphDatabase& db, std::int64_t thread) {
  ContextInteractionRequest request{.project = std::nullopt, .thread = ThreadId::unchecked(thread), .text = "go"};
  return must(run(io, create_interaction_with_context(db, std::move(request)))).node.id;
}

// Revisions 1..5 of every completion, round-robin, so that the events of
// followed and unfollowed completions interleave by sequence.
std::string transitions_script(const std::vector<NodeId>& completions) {
  std::string script = "BEGIN;";
  for (int revision = 1; revision <= transitions_each; ++revision) {
    for (const NodeId& id : completions) {
      script += fmt::format(
          "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,lifecycle,"
          "operation_key,request_digest,snapshot_digest) VALUES ({0},{1},'advance',{2},'active','op-{1}',"
          "'sha256:r','sha256:s');"
          "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES ({0},{1},'advanced');",
          id.value(), revision, revision - 1);
    }
  }
  script += fmt::format("UPDATE completion_states SET head_revision={};COMMIT;", transitions_each);
  return script;
}

void BM_ProjectionPage500(benchmark::State& state) {
  BenchDb bench;
  asio::io_context io;
  const TemporalFeatureConfig on{.config_version = 1,
                                 .schema_read = true,
                                 .root_current_write = true,
                                 .projection_ui = true,
                                 .invoke_resolution = false,
                                 .provider_recursion = false};
  std::vector<NodeId> followed;
  std::vector<NodeId> all;
  for (int i = 0; i < followed_count; ++i) {
    must(run(io, set_temporal_features(*bench.db, on)));
    followed.push_back(create(io, *bench.db, i + 1));
    all.push_back(followed.back());
    must(run(io, set_temporal_features(*bench.db, TemporalFeatureConfig{})));
    all.push_back(create(io, *bench.db, i + 1));
  }
  bench.sql(transitions_script(all));

  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = must(run(io, completion::current::projection_page(*bench.db, followed, 0, 500)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (page.events.size() != 500 || !page.has_more || page.states.size() != followed.size()) std::abort();
    benchmark::DoNotOptimize(page);
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_ProjectionPage500)->UseRealTime()->MinTime(3.0);

}  // namespace
