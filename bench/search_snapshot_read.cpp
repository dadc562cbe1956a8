// The read of SQLite's snapshot of accepted closures that every opening of
// the search index makes (and the background rebuild), on an existing graph
// store: `runs` reads after one warm-up, each in its own read transaction;
// prints each read's milliseconds and their median, with the closure and
// node counts. Opening the store may migrate it: point it at a copy.
//
//   search_snapshot_read --database P [--runs 7]
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "graph/database.h"
#include "graph/search_rebuild.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

int read_snapshots(const std::filesystem::path& database, int runs) {
  auto opened = vostrek::bench::open_unindexed(database);
  if (!opened) return 2;
  asio::io_context io;
  std::vector<double> times;
  std::size_t closures = 0;
  std::size_t nodes = 0;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    auto snapshot = vostrek::bench::run(io, vostrek::graph::search_index_rebuild_snapshot(*opened));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!snapshot) {
      fmt::print(stderr, "{}\n", snapshot.error().display());
      return 2;
    }
    closures = snapshot->closures.size();
    nodes = 0;
    for (const auto& closure : snapshot->closures) {
      for (const auto& layer : closure.publication.layers) nodes += layer.nodes.size();
    }
    if (i > 0) times.push_back(ms);  // the first read warms SQLite's page cache
  }
  std::vector<double> sorted = times;
  std::ranges::sort(sorted);
  fmt::print("closures {} layer members {} runs", closures, nodes);
  for (double ms : times) fmt::print(" {:.1f}", ms);
  fmt::print(" median_ms {:.1f}\n", sorted[sorted.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"SQLite's snapshot of accepted closures, read as the search index's opening reads it"};
  std::string database;
  int runs = 7;
  app.add_option("--database", database, "the graph store (a copy: opening may migrate it)")->required();
  app.add_option("--runs", runs, "timed reads after one warm-up")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  return read_snapshots(database, runs);
}
