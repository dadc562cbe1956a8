// Icon discovery over the whole embedded catalog (2005 symbols) through the
// index handle, both ways side by side: "listed", the symbols copied and
// sent to the engine as one list parameter with every call (as the route
// did), and "resident", the symbols kept in the scoring store's table and
// named by the call (as the route does), alone or with a service's image
// candidates. Reports p50 and p99 of single calls beside the mean, in wall
// time: the engine works on its own thread.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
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
using Ranked = graph::GraphResult<std::vector<graph::TextCandidate>>;

// Times one query at a time against a single in-memory index that all the benchmarks share.
// icon_discovery() makes one untimed call, then lets the benchmark library repeat discover_once(),
// which starts a coroutine, runs the io_context until it is done and hands back its result. Each
// call is timed twice: by the library for the mean, and by a clock of its own whose samples
// set_percentiles() sorts. The Way chosen at registration decides which candidates a call carries
// and whether it copies the symbols.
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

// What a service might offer beside the catalog.
std::vector<graph::TextCandidate> service_images() {
  // Built anew on each call, so the two ways that use images include the making of these 24
  // candidates in their time.
  std::vector<graph::TextCandidate> images;
  for (int i = 0; i < 24; ++i) {
    images.push_back(graph::TextCandidate{.id = "image:" + std::to_string(i),
                                          .name = i % 2 == 0 ? "folder photo" : "team logo",
                                          .description = "An image of the project.",
                                          .aliases = {"picture"},
                                          .categories = {"images"},
                                          .tags = {"photo", "brand"},
                                          .use_cases = {"Represent the project."},
                                          .kind = "image",
                                          .icon = {{"kind", "image"}, {"assetId", std::to_string(i)}}});
  }
  return images;
}

// How a call supplies its candidates. `listed` copies all symbols into the list argument and
// passes no resident set; `resident` passes the symbols' pointer and an empty list;
// `resident_with_images` passes the pointer and the images; `images` passes the images alone.
enum class Way { listed, resident, resident_with_images, images };

// Makes one discovery call and blocks until it is over. The coroutine refers to this function's
// locals, which works because the io_context runs to its end before the function returns.
Ranked discover_once(boost::asio::io_context& io, Way way, const std::string& query) {
  auto index = shared_index();
  const auto& symbols = graph_server::symbol_candidates();
  // Empty until the coroutine stores an answer, so a call that never finished can be told from one
  // that returned an error.
  std::optional<Ranked> ranked;
  auto call = [&]() -> boost::asio::awaitable<void> {
    if (way == Way::images) {
      ranked.emplace(co_await index->discover_candidates(nullptr, service_images(), query, 12));
    } else if (way == Way::listed) {
      // The copy is made inside the call on purpose, as it is part of what this way costs;
      // copy_symbol_candidates() measures it alone.
      std::vector<graph::TextCandidate> candidates = *symbols;
      ranked.emplace(co_await index->discover_candidates(nullptr, std::move(candidates), query, 12));
    } else {
      std::vector<graph::TextCandidate> images;
      if (way == Way::resident_with_images) images = service_images();
      ranked.emplace(co_await index->discover_candidates(symbols, std::move(images), query, 12));
    }
  };
  // Detached drops an exception thrown by the coroutine. `ranked` then stays empty, and the check
  // below turns that into an error.
  boost::asio::co_spawn(io, std::move(call), boost::asio::detached);
  io.run();
  // An io_context that ran out of work stays stopped. Without the restart, the next call's run()
  // would return at once and leave its coroutine waiting.
  io.restart();
  if (!ranked) return std::unexpected(graph::GraphError::internal("discovery did not finish"));
  return std::move(*ranked);
}

void set_percentiles(benchmark::State& state, std::vector<double>& micros) {
  // With no samples, size() - 1 would wrap round to a huge index, so nothing is reported.
  if (micros.empty()) return;
  std::ranges::sort(micros);
  const auto at = [&](double q) {
    // Of 200 samples, p50 is the one at index 100. The cut to the last index matters only as q
    // nears 1.
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// The library may call this several times with growing iteration counts. The untimed call comes
// before the loop each time, and the samples start afresh.
void icon_discovery(benchmark::State& state, Way way, std::string query) {
  boost::asio::io_context io;
  // The first resident call opens the scoring store; that is not a call's cost.
  if (auto warm = discover_once(io, way, query); !warm) {
    state.SkipWithError(warm.error().display().c_str());
    return;
  }
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto ranked = discover_once(io, way, query);
    // The clock is read before the sample is stored, so growth of the vector is not part of it,
    // though it does fall into the library's own mean.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ranked) {
      state.SkipWithError("discovery failed");
      // SkipWithError only marks the run as failed; it does not leave the loop.
      break;
    }
    found = ranked->size();
  }
  set_percentiles(state, micros);
  // The size of the last answer, so that the ways can be compared on how much they found as well
  // as on time.
  state.counters["items"] = static_cast<double>(found);
}

// The copy of the candidates alone, the part of a listed call that is not
// the engine's.
void copy_symbol_candidates(benchmark::State& state) {
  const auto& symbols = graph_server::symbol_candidates();
  for (auto _ : state) {
    std::vector<graph::TextCandidate> candidates = *symbols;
    // Makes the copy count as used, so the optimizer cannot drop it.
    benchmark::DoNotOptimize(candidates.data());
  }
}

// UseRealTime bases the iteration count and the mean on wall time; the calling thread's CPU time
// would leave out the engine's work. Each query below is registered for the same ways, so their
// rows can be read against each other.
BENCHMARK_CAPTURE(icon_discovery, listed_one_word, Way::listed, std::string("folder"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_one_word, Way::resident, std::string("folder"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_with_images_one_word, Way::resident_with_images, std::string("folder"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// The same three ways with a query of two words.
BENCHMARK_CAPTURE(icon_discovery, listed_two_words, Way::listed, std::string("file text"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_two_words, Way::resident, std::string("file text"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_with_images_two_words, Way::resident_with_images, std::string("file text"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, listed_empty, Way::listed, std::string(""))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_empty, Way::resident, std::string(""))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_with_images_empty, Way::resident_with_images, std::string(""))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// A query chosen to match nothing; the `items` counter shows what came back.
BENCHMARK_CAPTURE(icon_discovery, listed_no_match, Way::listed, std::string("zzzz"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_no_match, Way::resident, std::string("zzzz"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, resident_with_images_no_match, Way::resident_with_images, std::string("zzzz"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// Images alone, with no symbols in the call. Set beside the rows with both, it shows what the
// symbols add.
BENCHMARK_CAPTURE(icon_discovery, images_one_word, Way::images, std::string("folder"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(icon_discovery, images_no_match, Way::images, std::string("zzzz"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// No UseRealTime here: the copy happens wholly on the calling thread, so its CPU time covers it.
BENCHMARK(copy_symbol_candidates)->Unit(benchmark::kMicrosecond);

}  // namespace
