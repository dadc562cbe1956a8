#pragma once
// A graph database in a temporary folder for the in-process benchmarks, and
// the floor they are measured against: the same number of single-row
// inserts in one bare transaction on a connection of the same store (so
// with its journal, synchronous and foreign-key settings), into a table
// without indexes or triggers. TMPDIR chooses the disk.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "graph/database.h"
#include "testing/temp_dir.h"

namespace vostrek::bench {

// Runs `work` to completion on `io` (a benchmark's own thread) and answers
// its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  auto wrapper = [&]() -> boost::asio::awaitable<void> {
    auto result = co_await std::move(work);
    out.emplace(std::move(result));
  };
  boost::asio::co_spawn(io, wrapper(), boost::asio::detached);
  io.restart();
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

// An existing store opened without an index; none, the reason printed,
// when it cannot be.
inline std::optional<graph::GraphDatabase> open_unindexed(const std::filesystem::path& database) {
  auto opened = graph::GraphDatabase::open_with_index(database, std::make_shared<graph::NoSearchIndex>());
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().display());
    return std::nullopt;
  }
  return std::move(*opened);
}

// The folder outlives the database: members are destroyed in reverse.
struct BenchDb {
  testing::TempDir dir{"vostrek-bench"};
  std::unique_ptr<graph::GraphDatabase> db;

  BenchDb() {
    auto opened =
        graph::GraphDatabase::open_with_index(dir / "graph.sqlite3", std::make_shared<graph::NoSearchIndex>());
    if (!opened) std::abort();
    db = std::make_unique<graph::GraphDatabase>(std::move(*opened));
  }

  void sql(const std::string& script) const {
    auto connection = db->store().acquire_sync();
    if (!connection || !connection->execute_script(script)) std::abort();
  }

  std::int64_t count(const std::string& query) const {
    auto connection = db->store().acquire_sync();
    if (!connection) std::abort();
    auto statement = connection->prepare(query);
    if (!statement) std::abort();
    auto row = statement->step();
    if (!row || !*row) std::abort();
    auto value = (*row)->get<std::int64_t>(0);
    return value ? *value : -1;
  }
};

// Per iteration, one bare transaction per entry of `rows`: BEGIN IMMEDIATE,
// that many single-row inserts, COMMIT.
inline void run_bare_transactions_floor(benchmark::State& state, std::vector<std::int64_t> rows) {
  BenchDb bench;
  bench.sql("CREATE TABLE floor_rows (id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, body TEXT NOT NULL)");
  auto connection = bench.db->store().acquire_sync();
  if (!connection) std::abort();
  std::int64_t owner = 0;
  for (auto _ : state) {
    for (std::int64_t count : rows) {
      ++owner;
      if (!connection->execute("BEGIN IMMEDIATE")) std::abort();
      for (std::int64_t i = 0; i < count; ++i) {
        if (!connection->execute("INSERT INTO floor_rows(owner,body) VALUES (?1,?2)", owner, "row")) std::abort();
      }
      if (!connection->execute("COMMIT")) std::abort();
    }
  }
  state.counters["transactions/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(rows.size())), benchmark::Counter::kIsRate);
}

// BEGIN IMMEDIATE, `rows` single-row inserts, COMMIT, once per iteration.
inline void run_bare_transaction_floor(benchmark::State& state, std::int64_t rows) {
  run_bare_transactions_floor(state, {rows});
}

}  // namespace vostrek::bench
