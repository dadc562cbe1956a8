#pragma once
// Inside the SQLite layer only: one open SQLite connection with the pool's
// bookkeeping about it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "support/sqlite/error.h"
#include "support/sqlite/options.h"
#include "support/sqlite/statement.h"

namespace vostrek::sqlite::detail {

using Clock = std::chrono::steady_clock;

// The library's error as ours.
SqliteError from_exception(const SQLite::Exception& exception);
SqliteError last_error(sqlite3* database);

// Prepared statements kept per connection, keyed by their exact SQL text,
// so that hot queries are parsed once. A statement handed out is borrowed
// exclusively and comes back reset, with its bindings cleared.
inline constexpr std::size_t statement_cache_capacity = 64;

struct CachedStatement;

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity = statement_cache_capacity) noexcept : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  struct Borrowed {
    sqlite3_stmt* statement = nullptr;
    // Null when the statement is not cached and is the borrower's to finalise.
    CachedStatement* slot = nullptr;
  };
  // Fails on an SQL error, or on text that holds no statement.
  [[nodiscard]] std::expected<Borrowed, SqliteError> borrow(sqlite3* database, std::string_view sql);
  static void give_back(CachedStatement* slot) noexcept;
  // Finalises every statement not borrowed; must run before the database closes.
  void clear() noexcept;

  std::size_t size() const noexcept { return index_.size(); }

 private:
  friend struct CachedStatement;
  void put_back(CachedStatement& slot) noexcept;

  std::size_t capacity_;
  // Idle statements, most recently used first; borrowed ones are spliced
  // out so that eviction never touches them.
  std::list<CachedStatement> idle_;
  std::list<CachedStatement> borrowed_;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index_;
};

struct CachedStatement {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  StatementCache* cache = nullptr;
  bool borrowed = false;
  std::list<CachedStatement>::iterator position;
  ColumnNames columns;
};

struct RawConnection {
  explicit RawConnection(SQLite::Database opened);

  [[nodiscard]] static std::expected<std::unique_ptr<RawConnection>, SqliteError> open(
      const ConnectionOptions& options);

  // Cheap check before the connection is handed out again.
  bool alive();
  bool in_transaction() const noexcept;
  // Ends a transaction someone left open; marks the connection broken when
  // even that fails.
  void roll_back_open_transaction() noexcept;
  sqlite3* handle() const noexcept { return database.getHandle(); }

  SQLite::Database database;
  Clock::time_point opened_at;
  Clock::time_point last_used;
  // Set when the connection was left in a state it cannot be trusted in
  // (a failed rollback); the pool closes it instead of reusing it.
  bool broken = false;
  std::optional<SQLite::Statement> ping;
  StatementCache statements;

  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
};

}  // namespace vostrek::sqlite::detail
