// What bench/startup_bench.sh needs around the graph server's start on an
// existing store whose index agrees with SQLite.
//
//   search_index_startup author --database P [--completions 250]
//     Authors that many accepted completions through the graph core into
//     a new graph store at P (each one interaction and 5 laid-out layers of
//     8 nodes, in 25 threads), then opens the index as start-up does, which
//     builds it in line from SQLite, and closes it. Prints the index's node
//     count (Content and Layer).
//
//   search_index_startup engine-open --database P
//     The engine's share of any start on that store, the floor the start is
//     measured against: opens the active generation's database as the index
//     store does, runs one statement, and prints the milliseconds.
//
//   search_index_startup inventory --database P [--rounds 9]
//     The opening's two inventories apart: reads SQLite's snapshot once,
//     then alternates reading the active generation's inventory back (on
//     this thread, as the store's worker does) and building the canonical
//     inventory and comparing the two, as the opening does, and prints
//     each one's median milliseconds and a digest of the canonical texts. Opens the
//     index database for writing as the server does: run it on a copy.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <lbug.hpp>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authored_completions.h"
#include "graph/database.h"
#include "graph/search_rebuild.h"
#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/directory.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/reconcile.h"
#include "graph_server/search_index/search_index.h"
#include "graph_server/search_index/statements.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace si = vostrek::graph_server::search_index;
using vostrek::bench::must;
using vostrek::bench::run;
using Clock = std::chrono::steady_clock;

constexpr int threads = 25;

std::int64_t count_of(si::DodovadSearchIndex& index, asio::io_context& io, const std::string& statement) {
  auto work = [statement](lbug::main::Connection& connection) -> std::expected<std::int64_t, si::ChainedError> {
    auto rows = si::rows_with(connection, statement, {});
    if (!rows) return std::unexpected(std::move(rows.error()));
    return rows->front().front().getValue<std::int64_t>();
  };
  return must(run(io, index.current_store()->run(std::move(work))), "count");
}

int author(const fs::path& database, int completions) {
  if (fs::exists(database)) {
    fmt::print(stderr, "{} exists already\n", database.string());
    return 2;
  }
  auto opened = vostrek::bench::open_unindexed(database);
  if (!opened) return 2;
  asio::io_context io;
  const auto start = Clock::now();
  for (int i = 0; i < completions; ++i) vostrek::bench::author_completion(io, *opened, 1 + i % threads, i);
  const double authored = std::chrono::duration<double>(Clock::now() - start).count();
  auto index = must(run(io, si::open_reconciled(database, *opened, si::store_query_timeout, std::chrono::minutes(15))),
                    "open reconciled");
  const auto nodes = count_of(*index, io, "MATCH (n:Content) RETURN count(n)") +
                     count_of(*index, io, "MATCH (n:Layer) RETURN count(n)");
  fmt::print("{} completions authored in {:.1f} s; the index holds {} nodes\n", completions, authored, nodes);
  return 0;
}

// The active generation's store file beside the database; none when the
// pointer names none.
std::optional<fs::path> active_store(const fs::path& database) {
  const auto layout = si::StoreLayout::beside(database);
  auto active = must(layout.active_generation(), "read the active pointer");
  if (!active) {
    fmt::print(stderr, "no active generation beside {}\n", database.string());
    return std::nullopt;
  }
  return must(layout.generation_store(*active), "find the store").path;
}

// What the server opens a generation on disk with.
lbug::main::SystemConfig disk_engine_config() {
  const auto options = si::disk_store_options(si::store_query_timeout);
  lbug::main::SystemConfig config;
  config.bufferPoolSize = options.buffer_pool_bytes;
  config.maxNumThreads = options.max_threads;
  config.checkpointThreshold = options.checkpoint_threshold_bytes;
  return config;
}

int engine_open(const fs::path& database) {
  const auto start = Clock::now();
  const auto store = active_store(database);
  if (!store) return 2;
  double opened_ms = 0;
  {
    lbug::main::Database engine(store->string(), disk_engine_config());
    lbug::main::Connection connection(&engine);
    auto result = connection.query("MATCH (r:IndexRevision) RETURN count(r)");
    if (!result->isSuccess()) {
      fmt::print(stderr, "{}\n", result->getErrorMessage());
      return 2;
    }
    opened_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  fmt::print("{:.1f}\n", opened_ms);
  return 0;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

bool canonical_agrees(const vostrek::graph::SearchIndexRebuildSnapshot& snapshot, const si::SearchInventory& physical) {
  return si::reduce_canonical_inventory(snapshot.closures).matches(physical);
}

int inventory(const fs::path& database, int rounds) {
  auto opened = vostrek::bench::open_unindexed(database);
  if (!opened) return 2;
  asio::io_context io;
  const auto read_start = Clock::now();
  const auto snapshot = must(run(io, vostrek::graph::search_index_rebuild_snapshot(*opened)), "read the snapshot");
  fmt::print("snapshot read once: {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(Clock::now() - read_start).count());
  const auto store = active_store(database);
  if (!store) return 2;
  lbug::main::Database engine(store->string(), disk_engine_config());
  lbug::main::Connection connection(&engine);
  std::vector<double> canonical_ms;
  std::vector<double> physical_ms;
  std::size_t entries = 0;
  std::uint64_t digest = 0;
  bool agree = true;
  const auto elapsed_ms = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const auto physical = must(si::physical_inventory(connection), "read the inventory back");
    physical_ms.push_back(elapsed_ms(start));
    // What the opening does with SQLite's side: reduce it, compare.
    start = Clock::now();
    agree = agree && canonical_agrees(snapshot, physical);
    canonical_ms.push_back(elapsed_ms(start));
    const auto canonical = si::canonical_inventory(snapshot.closures);
    entries = canonical.entries.size();
    // FNV-1a over the texts, so that builds can be checked to give the same bytes.
    digest = 14695981039346656037u;
    for (const auto& entry : canonical.entries) {
      for (const char c : entry + '\n') digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    agree = agree && canonical == physical;
  }
  fmt::print(
      "{} closures, {} entries (digest {:016x}), {}: canonical and comparison {:.1f} ms, read back {:.1f} ms "
      "(medians of {})\n",
      snapshot.closures.size(), entries, digest, agree ? "equal" : "DIFFERENT", median(canonical_ms),
      median(physical_ms), rounds);
  return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The stores the start-up benchmark opens"};
  app.require_subcommand(1);
  std::string database;
  int completions = 250;
  auto* authoring = app.add_subcommand("author", "author a graph store and build its index");
  authoring->add_option("--database", database, "the new graph store")->required();
  authoring->add_option("--completions", completions, "accepted completions")->check(CLI::PositiveNumber);
  auto* opening = app.add_subcommand("engine-open", "open the store's index database and run one statement");
  opening->add_option("--database", database, "the graph store")->required();
  int rounds = 9;
  auto* inventories = app.add_subcommand("inventory", "time the canonical inventory and the read-back apart");
  inventories->add_option("--database", database, "a copy of the graph store")->required();
  inventories->add_option("--rounds", rounds, "rounds of each")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (*authoring) return author(database, completions);
  if (*inventories) return inventory(database, rounds);
  return engine_open(database);
}
