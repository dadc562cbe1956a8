// The process's resident memory while small publications go through the
// search index handle into one store on disk, as the graph core drives
// them. Every other publication is new (new ids, a new answer in one of 64
// threads); the others publish one of 100 answers again into the next
// revision of its thread. Each publication is one interaction expanding
// into a layer of 3 nodes and 2 edges (9 index elements). With --new-until,
// every publication after that one is published again, so the index stops
// growing: memory that still rises then is a leak, not data.
//
// Prints, every --every publications, the resident set at that moment and
// its peak over the publications since the previous reading (sampled after
// every publication), the part of it the engine's buffer pool holds, the C
// heap in use, the store's size on disk and how many engine connections the
// worker has opened; then the growth between the reading at --warm-up and
// the last one. The store keeps a buffer pool of up to 256 MiB and committed
// changes stay in memory until the engine checkpoints, so memory rises at
// first and is read after that warm-up.
//
// The engine's heap rises and falls with the store's checkpoints and
// reopenings, and a point reading lands anywhere in that cycle: two of
// them can differ by the whole swing with nothing leaking. So "flat" is
// judged on the peaks, which every interval of more than one cycle
// catches; the growth of the point readings is printed beside it.
//
//   search_index_memory [--publications 100000] [--every 10000] [--warm-up 10000]
//                       [--checkpoint-kib 1024] [--commits-per-opening 256]
//                       [--new-until N]
//
// TMPDIR chooses the disk. Exit status 1 when the growth of the peaks
// passes 50 MiB.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "search_index_bench.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::buffer_pool_mib;
using vostrek::bench::heap_in_use_mib;
using vostrek::bench::IndexOnDisk;
using vostrek::bench::layer_publication;
using vostrek::bench::publish;
using vostrek::bench::resident_mib;
using vostrek::bench::StoreSettings;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t thread_count = 64;
constexpr std::int64_t repeated_answers = 100;
constexpr double allowed_growth_mib = 50.0;

double directory_mib(const std::filesystem::path& root) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Resident memory across many search index publications"};
  std::int64_t publications = 100'000;
  std::int64_t every = 10'000;
  std::int64_t warm_up = 10'000;
  std::int64_t new_until = 0;
  app.add_option("--publications", publications, "publications in all")->check(CLI::PositiveNumber);
  app.add_option("--every", every, "publications between two readings")->check(CLI::PositiveNumber);
  app.add_option("--warm-up", warm_up, "the reading the growth is measured from")->check(CLI::PositiveNumber);
  app.add_option("--new-until", new_until, "the last publication that may add new answers (0: all may)")
      ->check(CLI::NonNegativeNumber);
  StoreSettings store;
  store.add_to(app);
  CLI11_PARSE(app, argc, argv);

  IndexOnDisk at(store.resolved());
  asio::io_context io;
  std::map<std::int64_t, SearchIndexRevision> revisions;
  const auto start = Clock::now();
  // Point and peak resident set of the reading at --warm-up and of the last.
  std::optional<std::pair<double, double>> at_warm_up;
  std::pair<double, double> last;
  double peak = 0;

  const auto reading = [&](std::int64_t publications_so_far, double seconds, double resident) {
    fmt::print("{:>12} {:>9.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>12}\n", publications_so_far,
               seconds, resident, peak, buffer_pool_mib(), heap_in_use_mib(), directory_mib(at.layout.root),
               at.index->current_store()->connections_opened());
    std::fflush(stdout);
  };
  fmt::print("{:>12} {:>9} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12}\n", "publications", "seconds", "rss_mib",
             "peak_mib", "pool_mib", "heap_mib", "store_mib", "connections");
  peak = resident_mib();
  reading(0, 0.0, peak);
  peak = 0;
  for (std::int64_t i = 1; i <= publications; ++i) {
    const bool repeated = i % 2 == 0 || (new_until != 0 && i > new_until);
    const std::int64_t answer = repeated ? (i / 2) % repeated_answers : repeated_answers + i;
    const auto target = SearchTarget::thread(ThreadId::unchecked(1 + answer % thread_count));
    publish(io, *at.index, target, ++revisions[target.id()], layer_publication((answer + 1) * 1000, 3, 2));
    const double resident = resident_mib();
    peak = std::max(peak, resident);

    if (i % every == 0 || i == publications) {
      last = {resident, peak};
      if (i == warm_up) at_warm_up = last;
      reading(i, std::chrono::duration<double>(Clock::now() - start).count(), resident);
      peak = 0;
    }
  }
  if (!at_warm_up) {
    fmt::print("no reading at the warm-up point {}\n", warm_up);
    return 0;
  }
  const double point_growth = last.first - at_warm_up->first;
  const double peak_growth = last.second - at_warm_up->second;
  fmt::print("resident growth from publication {} to {}: point {:+.1f} MiB, peak {:+.1f} MiB ({})\n", warm_up,
             publications, point_growth, peak_growth, peak_growth <= allowed_growth_mib ? "flat" : "NOT flat");
  return peak_growth <= allowed_growth_mib ? 0 : 1;
}
