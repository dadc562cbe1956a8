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
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <lbug.hpp>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "authored_completions.h"
#include "graph/database.h"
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
  auto opened =
      vostrek::graph::GraphDatabase::open_with_index(database, std::make_shared<vostrek::graph::NoSearchIndex>());
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().display());
    return 2;
  }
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

int engine_open(const fs::path& database) {
  const auto layout = si::StoreLayout::beside(database);
  const auto start = Clock::now();
  auto active = must(layout.active_generation(), "read the active pointer");
  if (!active) {
    fmt::print(stderr, "no active generation beside {}\n", database.string());
    return 2;
  }
  auto store = must(layout.generation_store(*active), "find the store");
  const auto options = si::disk_store_options(si::store_query_timeout);
  lbug::main::SystemConfig config;
  config.bufferPoolSize = options.buffer_pool_bytes;
  config.maxNumThreads = options.max_threads;
  config.checkpointThreshold = options.checkpoint_threshold_bytes;
  double opened_ms = 0;
  {
    lbug::main::Database engine(store.path.string(), config);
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
  CLI11_PARSE(app, argc, argv);
  if (*authoring) return author(database, completions);
  return engine_open(database);
}
