#pragma once
// Inside the SQLite layer only: one open SQLite connection with the pool's
// bookkeeping about it.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "support/sqlite/error.h"
#include "support/sqlite/options.h"

namespace vostrek::sqlite::detail {

using Clock = std::chrono::steady_clock;

// The library's error as ours.
SqliteError from_exception(const SQLite::Exception& exception);
SqliteError last_error(sqlite3* database);

struct RawConnection {
  explicit RawConnection(SQLite::Database opened);

  static std::expected<std::unique_ptr<RawConnection>, SqliteError> open(const ConnectionOptions& options);

  // Cheap check before the connection is handed out again.
  bool alive();
  bool in_transaction() const noexcept;
  sqlite3* handle() const noexcept { return database.getHandle(); }

  SQLite::Database database;
  Clock::time_point opened_at;
  Clock::time_point last_used;
  // Set when the connection was left in a state it cannot be trusted in
  // (a failed rollback); the pool closes it instead of reusing it.
  bool broken = false;
  std::optional<SQLite::Statement> ping;
};

}  // namespace vostrek::sqlite::detail
