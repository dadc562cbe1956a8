// What one small publication costs as the search index grows, in one run
// and one store, so that the sizes are compared under the same machine
// load. The index is grown with large publications (one interaction and a
// layer of --seed-nodes nodes, new ids each time) until it holds each of
// --sizes nodes (Content and Layer); at each size --samples small
// publications are timed one by one, as the graph core drives them (begin,
// apply, commit): each one interaction expanding into a layer of 3 nodes and
// 2 edges (9 index elements), every other one new and the others one of 100
// answers published again, into the next revision of one of 64 threads.
//
//   search_index_scale [--sizes 1000,10000,50000] [--samples 200] [--seed-nodes 100]
//                      [--checkpoint-kib 1024] [--commits-per-opening 256]
//
// Prints per size the median, 90th percentile and mean milliseconds of one
// small publication, the medians of the new and of the repeated ones apart,
// and the median against the first size's. TMPDIR
// chooses the disk.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

#include "search_index_bench.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::IndexOnDisk;
using vostrek::bench::layer_publication;
using vostrek::bench::publish;
using vostrek::bench::StoreSettings;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t thread_count = 64;
constexpr std::int64_t repeated_answers = 100;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The cost of one small search index publication against the size of the index"};
  std::vector<std::int64_t> sizes{1'000, 10'000, 50'000};
  std::int64_t samples = 200;
  int seed_nodes = 100;
  app.add_option("--sizes", sizes, "index sizes in nodes, ascending")->delimiter(',');
  app.add_option("--samples", samples, "small publications timed at each size")->check(CLI::PositiveNumber);
  app.add_option("--seed-nodes", seed_nodes, "nodes in each publication that grows the index")
      ->check(CLI::Range(3, 190));
  StoreSettings store;
  store.add_to(app);
  CLI11_PARSE(app, argc, argv);
  std::ranges::sort(sizes);

  IndexOnDisk at(store.resolved());
  asio::io_context io;
  std::map<std::int64_t, SearchIndexRevision> revisions;
  // Answers 0..99 are the republished ones; every new publication takes the
  // next answer after them. Each answer owns the ids [1000 (answer + 1),
  // 1000 (answer + 2)).
  std::int64_t next_answer = repeated_answers;
  std::int64_t nodes = 0;  // Content and Layer nodes written so far
  std::int64_t small = 0;
  const auto publish_answer = [&](std::int64_t answer, int layer_nodes, int layer_edges) {
    const auto target = SearchTarget::thread(ThreadId::unchecked(1 + answer % thread_count));
    publish(io, *at.index, target, ++revisions[target.id()],
            layer_publication((answer + 1) * 1000, layer_nodes, layer_edges));
  };

  fmt::print("{:>8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "nodes", "seed_s", "median_ms", "p90_ms",
             "mean_ms", "new_ms", "again_ms", "vs_first");
  std::optional<double> first_median;
  for (const auto size : sizes) {
    const auto seeding = Clock::now();
    while (nodes < size) {
      publish_answer(next_answer++, seed_nodes, seed_nodes * 3 / 2);
      nodes += seed_nodes + 2;
    }
    const double seed_seconds = milliseconds(Clock::now() - seeding) / 1000.0;

    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(samples));
    std::vector<double> new_times;
    std::vector<double> again_times;
    for (std::int64_t i = 0; i < samples; ++i, ++small) {
      const bool repeated = small % 2 == 1;
      const std::int64_t answer = repeated ? (small / 2) % repeated_answers : next_answer++;
      const auto start = Clock::now();
      publish_answer(answer, 3, 2);
      times.push_back(milliseconds(Clock::now() - start));
      (repeated ? again_times : new_times).push_back(times.back());

      // A repeated answer adds nodes only the first time.
      if (!repeated || small / 2 < repeated_answers) nodes += 5;
    }
    std::ranges::sort(times);
    const auto median_of = [](std::vector<double>& some) {
      if (some.empty()) return 0.0;
      std::ranges::sort(some);
      return some[some.size() / 2];
    };
    const double median = times[times.size() / 2];
    const double p90 = times[times.size() * 9 / 10];
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    if (!first_median) first_median = median;
    fmt::print("{:>8} {:>10.1f} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f} {:>9.2f}x\n", nodes, seed_seconds,
               median, p90, mean, median_of(new_times), median_of(again_times), median / *first_median);
    std::fflush(stdout);
  }
  return 0;
}
