// Icon discovery over the whole embedded catalog (2005 symbols) through the
// index handle, as the discovery route runs it: the symbol candidates are
// copied, sent to the engine as one list and ranked by one statement.
// Reports p50 and p99 of single calls beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "graph_server/search_index/search_index.h"
#include "graph_server/visual_assets/symbol_candidates.h"

namespace {

using namespace vostrek;
using Clock = std::chrono::steady_clock;

std::shared_ptr<graph_server::search_index::DodovadSearchIndex> shared_index() {
  static auto index = [] {
    auto opened = graph_server::search_index::DodovadSearchIndex::open_in_memory();
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().full().c_str());
      std::abort();
    }
    return *opened;
  }();
  return index;
}

void set_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::ranges::sort(micros);
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void icon_discovery(benchmark::State& state, std::string query) {
  auto index = shared_index();
  const auto& symbols = graph_server::symbol_candidates();
  boost::asio::io_context io;
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::optional<graph::GraphResult<std::vector<graph::TextCandidate>>> ranked;
    auto call = [&]() -> boost::asio::awaitable<void> {
      std::vector<graph::TextCandidate> candidates = symbols;
      ranked.emplace(co_await index->discover_candidates(std::move(candidates), query, 12));
    };
    boost::asio::co_spawn(io, std::move(call), boost::asio::detached);
    io.run();
    io.restart();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ranked || !*ranked) {
      state.SkipWithError("discovery failed");
      break;
    }
    found = (*ranked)->size();
  }
  set_percentiles(state, micros);
  state.counters["items"] = static_cast<double>(found);
}

// The copy of the candidates alone, the part of a call that is not the
// engine's.
void copy_symbol_candidates(benchmark::State& state) {
  const auto& symbols = graph_server::symbol_candidates();
  for (auto _ : state) {
    std::vector<graph::TextCandidate> candidates = symbols;
    benchmark::DoNotOptimize(candidates.data());
  }
}

BENCHMARK_CAPTURE(icon_discovery, one_word, std::string("folder"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(icon_discovery, two_words, std::string("file text"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(icon_discovery, empty, std::string(""))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(icon_discovery, no_match, std::string("zzzz"))->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_symbol_candidates)->Unit(benchmark::kMicrosecond);

}  // namespace
