// Cost of the pool and transaction layer over bare SQLite: single-row write
// transactions through the pool against the same statements on a bare
// connection with the same settings, and read transactions with several
// concurrent readers.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sqlite3.h>

#include "support/async/blocking_pool.h"
#include "support/sqlite/pool.h"
#include "testing/coroutines.h"
#include "testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
using vostrek::async::BlockingPool;
using namespace vostrek::sqlite;

// The bare and the pool benchmarks run this same text, so a difference between their times comes
// from the layer around the statement, not from the SQL.
constexpr const char* insert_sql = "INSERT INTO notes (body) VALUES (?)";
constexpr const char* select_sql = "SELECT id, body FROM notes WHERE id = ?";
// Seeding an empty table gives the ids 1 to 1000, and readers compute `id % seeded_rows + 1`, so
// each lookup hits a row: 999 gives 1000, and 1000 wraps to 1.
constexpr int seeded_rows = 1000;

// Unlike assert(), the argument is evaluated in every build type, so callers put the SQLite calls
// themselves inside check().
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sqlite_pool_bench: %s failed\n", what);
    std::abort();
  }
}

// One database per benchmark family, shared by its threads.
struct Store {
  // Member order matters: `file` is built from `dir`, and `pool` is opened with `blocking`.
  // Destruction runs backwards, so the pool goes first and the directory last.
  vostrek::testing::TempDir dir{"vostrek-pool-bench"};
  std::filesystem::path file = dir / "bench.sqlite3";
  BlockingPool blocking{8};
  std::optional<Pool> pool;

  Store() {
    auto opened = Pool::open({.path = file}, {}, blocking);
    check(opened.has_value(), "open");
    pool.emplace(std::move(*opened));
    // Schema and seed rows share one write transaction, so a single commit covers all 1001
    // statements instead of one per row.
    auto write = pool->begin_write_sync();
    check(write.has_value(), "begin");
    check(write->execute_script("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)").has_value(),
          "schema");
    for (int i = 0; i < seeded_rows; ++i) check(write->execute(insert_sql, "seed").has_value(), "seed");
    check(write->commit().has_value(), "commit");
  }
  // Closes the pool while `blocking` and the directory still exist, since members are destroyed
  // only after this body.
  ~Store() { pool->close(); }
};

// The static is built on the first call, and C++ makes other threads wait for that, so the threads
// of a multi-threaded benchmark can all call it. The whole process shares this one instance.
Store& store() {
  static Store shared;
  return shared;
}

// The settings the pool applies, on a connection of our own.
sqlite3* open_bare(const std::filesystem::path& file) {
  // The caller owns the handle and closes it. The flags leave out SQLITE_OPEN_CREATE, so the file
  // must exist already, which calling store() for the path ensures. NOMUTEX means that two threads
  // must not use one connection at the same time, so each benchmark thread opens its own.
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK, "open");
  sqlite3_busy_timeout(db, 5000);
  // WAL mode is kept in the database file, but synchronous and foreign_keys belong to the
  // connection and have to be set on each one.
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", nullptr,
                     nullptr, nullptr) == SQLITE_OK,
        "pragmas");
  return db;
}

void BM_WriteBare(benchmark::State& state) {
  sqlite3* db = open_bare(store().file);
  for (auto _ : state) {
    // IMMEDIATE takes the write lock here, so waiting for another writer happens at BEGIN and not
    // at the insert.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, insert_sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
    sqlite3_bind_text(statement, 1, "note", 4, SQLITE_TRANSIENT);
    check(sqlite3_step(statement) == SQLITE_DONE, "insert");
    sqlite3_finalize(statement);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is what counts: the benchmark thread's CPU time would leave out waits for the disk
// and, in the pool variants, work done on other threads.
BENCHMARK(BM_WriteBare)->UseRealTime();

void BM_WritePoolSync(benchmark::State& state) {
  auto& pool = *store().pool;
  for (auto _ : state) {
    auto write = pool.begin_write_sync();
    check(write.has_value(), "begin");
    check(write->execute(insert_sql, "note").has_value(), "insert");
    check(write->commit().has_value(), "commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoolSync)->UseRealTime();

// One coroutine from `body` run to its end per iteration.
template <typename Body>
void run_each_iteration(benchmark::State& state, const Body& body) {
  asio::io_context io;
  for (auto _ : state) {
    vostrek::testing::spawn(io, body);
    io.run();
    // run() returns once no work is left and leaves the context stopped. Without restart() the
    // next iteration's run() would return at once and its coroutine would not run.
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}

// Request code, the short way: acquire from a coroutine (no thread hop when a
// connection is idle), then one blocking job for BEGIN IMMEDIATE, the insert
// and COMMIT.
void BM_WritePoolAsync(benchmark::State& state) {
  auto& shared = store();
  run_each_iteration(state, [&]() -> asio::awaitable<void> {
    auto connection = co_await shared.pool->acquire();
    check(connection.has_value(), "acquire");
    // The job may hold `connection` by reference because the coroutine stays suspended at the
    // co_await, keeping its frame alive, until the job is done. A failed step skips those after it
    // and gives false.
    auto job = [&connection] {
      auto write = connection->begin_write();
      return write && write->execute(insert_sql, "note").has_value() && write->commit().has_value();
    };
    check(co_await vostrek::async::blocking(shared.blocking, job), "insert");
  });
}
BENCHMARK(BM_WritePoolAsync)->UseRealTime();

// Request code through begin_write(): one hop to begin, one for the rest.
void BM_WritePoolAsyncBeginWrite(benchmark::State& state) {
  auto& shared = store();
  run_each_iteration(state, [&]() -> asio::awaitable<void> {
    auto write = co_await shared.pool->begin_write();
    check(write.has_value(), "begin");
    auto job = [&write] { return write->execute(insert_sql, "note").has_value() && write->commit().has_value(); };
    check(co_await vostrek::async::blocking(shared.blocking, job), "insert");
  });
}
BENCHMARK(BM_WritePoolAsyncBeginWrite)->UseRealTime();

// False covers a failed query, a failed step, no matching row and an unreadable body. The
// statement is local, so it is gone before the caller commits.
bool read_one(Session& session, std::int64_t id) {
  auto statement = session.query(select_sql, id);
  if (!statement) return false;
  auto row = statement->step();
  return row && *row && (*row)->get<std::string>("body").has_value();
}

void BM_ReadBare(benchmark::State& state) {
  sqlite3* db = open_bare(store().file);
  // Each thread starts at its own index, so four threads begin at rows 1 to 4 and walk on from
  // there.
  std::int64_t id = state.thread_index();
  for (auto _ : state) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, select_sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
    sqlite3_bind_int64(statement, 1, id++ % seeded_rows + 1);
    check(sqlite3_step(statement) == SQLITE_ROW, "select");
    benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
    // The step stopped on a row, so the statement is still active. Finalizing it before COMMIT
    // lets the read transaction really end there.
    sqlite3_finalize(statement);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadBare)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReadPoolSync(benchmark::State& state) {
  auto& pool = *store().pool;
  std::int64_t id = state.thread_index();
  for (auto _ : state) {
    auto read = pool.begin_read_sync();
    check(read.has_value(), "begin");
    check(read_one(*read, id++ % seeded_rows + 1), "select");
    check(read->commit().has_value(), "commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPoolSync)->Threads(1)->Threads(4)->UseRealTime();

// Four reader coroutines on an io_context of four threads; one iteration is
// one read transaction by each of them, statements on the blocking pool.
void BM_ReadPoolAsyncFourReaders(benchmark::State& state) {
  auto& shared = store();
  constexpr int readers = 4;
  constexpr int reads_per_reader = 50;
  for (auto _ : state) {
    asio::io_context io;
    // Atomic because the coroutines can resume on any of the four threads.
    std::atomic<int> failures = 0;
    for (int reader = 0; reader < readers; ++reader) {
      vostrek::testing::spawn(io, [&, reader]() -> asio::awaitable<void> {
        for (int i = 0; i < reads_per_reader; ++i) {
          auto read = co_await shared.pool->begin_read();
          if (!read) {
            ++failures;
            continue;
          }
          // Readers cover separate ranges: reader 0 reads rows 1 to 50, and reader 3 at i = 49 has
          // id 199, which is row 200.
          auto job = [&read, id = std::int64_t{reader * reads_per_reader + i}] {
            return read_one(*read, id % seeded_rows + 1) && read->commit().has_value();
          };
          if (!co_await vostrek::async::blocking(shared.blocking, std::move(job))) ++failures;
        }
      });
    }
    std::vector<std::jthread> threads;
    // The threads start after all readers are spawned, since run() on a context without work would
    // return immediately.
    for (int i = 0; i < readers; ++i) threads.emplace_back([&io] { io.run(); });
    // Destroying the jthreads joins them, so every read has ended before `failures` is checked and
    // `io` goes away.
    threads.clear();
    check(failures == 0, "async reads");
  }
  // One iteration counts as 4 * 50 = 200 transactions. Its time also includes creating the context
  // and starting and joining the threads.
  state.SetItemsProcessed(state.iterations() * readers * reads_per_reader);
}
BENCHMARK(BM_ReadPoolAsyncFourReaders)->UseRealTime();

}  // namespace
