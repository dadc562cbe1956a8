// The floor of a project creation's store work: one "BEGIN IMMEDIATE"
// transaction per project that inserts the row at a new path and reads it
// back by that path, as the product service does for a plain folder, on a
// product database of the current schema (write-ahead log, synchronous
// NORMAL, foreign keys on) through the bare SQLite C interface on one
// thread. Prints the same line as bench/http_load.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <sqlite3.h>

#include "app_server/storage/sqlite/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times a closed loop of single-row transactions, each begun after the one before has ended. main
// lets the store prepare the schema and close, reopens the file through the C interface, prepares
// four statements once, then binds, steps and resets them in turn until the deadline. A bad code
// handed to check ends the process at once, while a round with an unexpected result is only
// counted and makes the exit code 1.
void check(int code, sqlite3* db, const char* what) {
  if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return;
  fmt::print(stderr, "{}: {}\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void execute(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), db, sql);
  return statement;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path database;
  double seconds = 10;
  double warmup = 1;
  CLI::App app{"Bare SQLite floor of project creation"};
  app.add_option("--database", database)->required();
  app.add_option("--seconds", seconds);
  app.add_option("--warmup", warmup);
  CLI11_PARSE(app, argc, argv);

  {
    // The schema as the app server leaves it.
    auto store = vostrek::app_server::storage::sqlite::SqliteProductStore::open(database);
    if (!store) {
      fmt::print(stderr, "open: {}\n", store.error().display());
      return 1;
    }
  }

  sqlite3* db = nullptr;
  check(sqlite3_open(database.c_str(), &db), db, "open");
  execute(db, "PRAGMA journal_mode=WAL");
  // Unlike the journal mode, which the file remembers, this setting and foreign_keys belong to the
  // connection, so they must be set on this handle.
  execute(db, "PRAGMA synchronous=NORMAL");
  execute(db, "PRAGMA foreign_keys=ON");
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  // A path that is already there changes no row, which the loop counts as a failure; a second run
  // on the same file therefore fails from f0 onwards.
  sqlite3_stmt* insert = prepare(
      db, "INSERT INTO projects(name,path,created_at,updated_at) VALUES (?1,?2,?3,?3) ON CONFLICT(path) DO NOTHING");
  sqlite3_stmt* select = prepare(db, "SELECT id,name,path,created_at,updated_at FROM projects WHERE path=?1");

  // With the defaults, recording starts after 1 s and the loop stops after 11 s. A round is judged
  // by when it began, so one begun just before the end counts in full.
  const auto start = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::uint32_t> latencies_us;
  std::uint64_t failures = 0;
  for (std::uint64_t n = 0;; ++n) {
    const auto began = Clock::now();
    if (began >= end) break;
    const std::string name = fmt::format("f{}", n);
    const std::string path = fmt::format("/bench/folders/f{}", n);
    const std::string time = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Takes the write lock at once. No busy timeout is set, so another writer holding it makes
    // check exit.
    check(sqlite3_step(begin), db, "begin");
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, time.data(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db, "insert");
    if (sqlite3_changes(db) != 1) ++failures;
    sqlite3_reset(insert);
    sqlite3_bind_text(select, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(select) != SQLITE_ROW || sqlite3_column_int64(select, 0) <= 0) ++failures;
    // The select has stopped on its row and still holds its read open; resetting it lets COMMIT
    // end the transaction completely and allows the next bind.
    sqlite3_reset(select);
    check(sqlite3_step(commit), db, "commit");
    sqlite3_reset(commit);
    const auto done = Clock::now();
    if (began >= start) {
      latencies_us.push_back(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(done - began).count()));
    }
  }
  // Statements go first, because sqlite3_close refuses a connection that still has some.
  for (auto* statement : {begin, commit, insert, select}) sqlite3_finalize(statement);
  sqlite3_close(db);

  std::sort(latencies_us.begin(), latencies_us.end());
  // Needs the sorted vector: of 250 samples, p50 takes index 125 and p99 index 247, and the clamp
  // keeps the index inside the vector.
  auto percentile = [&](double p) -> double {
    if (latencies_us.empty()) return 0;
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))] / 1000.0;
  };
  // The rate leaves out warm-up rounds, but failures include them.
  fmt::print("requests/s {:.0f}  p50 {:.3f} ms  p99 {:.3f} ms  failures {}\n",
             static_cast<double>(latencies_us.size()) / seconds, percentile(0.50), percentile(0.99), failures);
  return failures == 0 ? 0 : 1;
}
