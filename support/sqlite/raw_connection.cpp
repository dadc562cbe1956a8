/*
 * Opens and configures single SQLite connections and keeps their prepared statements for reuse. A
 * statement is borrowed by its SQL text, moves from the idle list to the borrowed list, and
 * returns through its slot, reset and unbound. The pool probes an idle connection with alive()
 * and, when one comes back, rolls back whatever transaction was left open. Nothing here locks, so
 * a connection and its statements must stay with one thread at a time.
 */
#include "support/sqlite/raw_connection.h"

#include <cassert>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/sqlite/storage/connection_statements.h"

namespace vostrek::sqlite::detail {

SqliteError from_exception(const SQLite::Exception& exception) {
  return SqliteError::database(exception.getExtendedErrorCode(), exception.what());
}

// Call this straight after the failing call: SQLite keeps only the latest error of a connection.
SqliteError last_error(sqlite3* database) {
  return SqliteError::database(sqlite3_extended_errcode(database), sqlite3_errmsg(database));
}

namespace {

std::expected<sqlite3_stmt*, SqliteError> prepare_statement(sqlite3* database, std::string_view sql, unsigned flags) {
  sqlite3_stmt* prepared = nullptr;
  // The length is passed because the view need not end in a NUL.
  const int result = sqlite3_prepare_v3(database, sql.data(), static_cast<int>(sql.size()), flags, &prepared, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(prepared);
    return std::unexpected(last_error(database));
  }
  // Text with no statement in it (empty, or only a comment) prepares to nothing.
  if (prepared == nullptr)
    return std::unexpected(SqliteError::database(SQLITE_MISUSE, "the SQL text holds no statement"));
  return prepared;
}

}  // namespace

StatementCache::~StatementCache() {
  // A borrowed statement outliving its connection is a programming fault.
  assert(borrowed_.empty());
  clear();
}

// Returns a statement with its slot, or with a null slot when it is not cached. With capacity 2
// and both entries borrowed, a third text finds nothing idle to evict and is prepared uncached.
std::expected<StatementCache::Borrowed, SqliteError> StatementCache::borrow(sqlite3* database, std::string_view sql) {
  auto found = index_.find(sql);
  if (found != index_.end()) {
    auto position = found->second;
    // In use further up the stack (a nested query): that one gets its own.
    if (position->borrowed) {
      auto prepared = prepare_statement(database, sql, 0);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      return Borrowed{*prepared, nullptr};
    }
    // Splicing moves the node itself, so the iterator in the index and pointers to the slot stay
    // valid.
    borrowed_.splice(borrowed_.end(), idle_, position);
    position->borrowed = true;
    return Borrowed{position->statement, &*position};
  }
  if (index_.size() >= capacity_ && !idle_.empty()) {
    // Returned statements go to the front, so the back is the one unused for longest.
    auto& oldest = idle_.back();
    index_.erase(oldest.sql);
    sqlite3_finalize(oldest.statement);
    idle_.pop_back();
  }
  const bool cached = index_.size() < capacity_;
  auto prepared = prepare_statement(database, sql, cached ? SQLITE_PREPARE_PERSISTENT : 0);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!cached) return Borrowed{*prepared, nullptr};
  auto position = borrowed_.emplace(borrowed_.end());
  position->sql.assign(sql);
  position->statement = *prepared;
  position->cache = this;
  position->borrowed = true;
  position->position = position;
  index_.emplace(position->sql, position);
  return Borrowed{*prepared, &*position};
}

// The slot must not be null, so uncached statements cannot come back this way.
void StatementCache::give_back(CachedStatement* slot) noexcept { slot->cache->put_back(*slot); }

void StatementCache::put_back(CachedStatement& slot) noexcept {
  // The reset's result repeats the last step's error, already reported.
  sqlite3_reset(slot.statement);
  // A reset keeps bound values; without this the next borrower would inherit them for parameters
  // it leaves unbound.
  sqlite3_clear_bindings(slot.statement);
  slot.borrowed = false;
  idle_.splice(idle_.begin(), borrowed_, slot.position);
}

// Leaves borrowed statements alone, as their borrowers still use them.
void StatementCache::clear() noexcept {
  for (auto& slot : idle_) {
    index_.erase(slot.sql);
    sqlite3_finalize(slot.statement);
  }
  idle_.clear();
}

RawConnection::RawConnection(SQLite::Database opened)
    : database(std::move(opened)), opened_at(Clock::now()), last_used(opened_at) {}

RawConnection::~RawConnection() {
  // Statements first: SQLite will not close a connection that still has any.
  statements.clear();
  ping.reset();
}

std::expected<std::unique_ptr<RawConnection>, SqliteError> RawConnection::open(const ConnectionOptions& options) {
  // Each connection is used by one thread at a time, so SQLite's own mutex
  // per connection is not needed.
  int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX;
  if (options.create_if_missing) flags |= SQLite::OPEN_CREATE;
  try {
    auto raw = std::make_unique<RawConnection>(
        SQLite::Database(options.path.string(), flags, static_cast<int>(options.busy_timeout.count())));
    sqlite3_extended_result_codes(raw->handle(), 1);
    if (options.write_ahead_log) {
      // SQLite answers a refused switch with the mode still in force rather than an error, so the
      // returned row has to be checked.
      SQLite::Statement mode(raw->database, std::string(storage::write_ahead_log));
      const std::string journal = mode.executeStep() ? mode.getColumn(0).getString() : std::string();
      // An in-memory database keeps its "memory" journal.
      if (journal != "wal" && journal != "memory") {
        return std::unexpected(SqliteError::database(
            SQLITE_ERROR, fmt::format("could not switch to write-ahead logging (journal mode is \"{}\")", journal)));
      }
    }
    raw->database.exec(storage::synchronous_setting(options.synchronous));
    // Set either way, since SQLite's default depends on how it was built and the setting is not
    // stored in the database.
    raw->database.exec(std::string(options.foreign_keys ? storage::foreign_keys_on : storage::foreign_keys_off));
    if (options.temp_store_in_memory) raw->database.exec(std::string(storage::temp_store_in_memory));
    return raw;
  } catch (const SQLite::Exception& exception) {
    return std::unexpected(from_exception(exception));
  }
}

bool RawConnection::alive() {
  if (broken || in_transaction()) return false;
  try {
    if (!ping) ping.emplace(database, std::string(storage::liveness_probe));
    const bool answered = ping->executeStep() && ping->getColumn(0).getInt() == 1;
    // An unreset probe would stay active and the next call would not start from its first row.
    ping->reset();
    return answered;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

bool RawConnection::in_transaction() const noexcept { return sqlite3_get_autocommit(handle()) == 0; }

void RawConnection::roll_back_open_transaction() noexcept {
  if (!in_transaction()) return;
  // A broken connection is retired by the pool instead of becoming idle again.
  if (sqlite3_exec(handle(), storage::roll_back.data(), nullptr, nullptr, nullptr) != SQLITE_OK) broken = true;
}

}  // namespace vostrek::sqlite::detail
