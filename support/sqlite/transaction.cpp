/*
 * Starts a transaction by running its BEGIN on a connection that is either moved in or only
 * borrowed, and ends it with COMMIT or ROLLBACK through the same cached-statement helper. One flag
 * records whether an end is still owed: commit, rollback, a move and the destructor clear or check
 * it, so the transaction is ended once. When a needed ROLLBACK fails, the raw connection is marked
 * broken.
 */
#include "support/sqlite/transaction.h"

#include <string_view>

#include <sqlite3.h>

#include "support/sqlite/raw_connection.h"

namespace vostrek::sqlite {

namespace {

// Through the connection's statement cache: a queued group begins and
// commits many times a second, and these texts need no parse each time.
std::expected<void, SqliteError> run(detail::RawConnection& raw, std::string_view sql) {
  auto borrowed = raw.statements.borrow(raw.handle(), sql);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const int stepped = sqlite3_step(borrowed->statement);
  std::expected<void, SqliteError> result;
  // The error is read before the statement is given back or finalized, since later calls on the
  // handle may replace it.
  if (stepped != SQLITE_DONE && stepped != SQLITE_ROW) result = std::unexpected(detail::last_error(raw.handle()));
  // A null slot means the cache does not hold this statement, so it is finalized here.
  if (borrowed->slot != nullptr) {
    detail::StatementCache::give_back(borrowed->slot);
  } else {
    sqlite3_finalize(borrowed->statement);
  }
  return result;
}

std::string_view begin_sql(TransactionMode mode) {
  return mode == TransactionMode::write ? "BEGIN IMMEDIATE" : "BEGIN";
}

}  // namespace

std::expected<Transaction, SqliteError> Transaction::begin(Connection&& connection, TransactionMode mode) {
  // Read before the move below empties `connection`; if BEGIN fails, nothing has been moved and
  // the caller keeps it.
  auto* raw = connection.raw_;
  if (auto begun = run(*raw, begin_sql(mode)); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(raw, std::move(connection), mode);
}

std::expected<Transaction, SqliteError> Transaction::begin(Connection& connection, TransactionMode mode) {
  auto* raw = connection.raw_;
  if (auto begun = run(*raw, begin_sql(mode)); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(raw, std::nullopt, mode);
}

Transaction::Transaction(detail::RawConnection* raw, std::optional<Connection> owned, TransactionMode mode) noexcept
    : Session(raw), owned_(std::move(owned)), mode_(mode), active_(true) {}

Transaction::Transaction(Transaction&& other) noexcept
    : Session(std::move(other)),
      owned_(std::move(other.owned_)),
      mode_(other.mode_),
      active_(std::exchange(other.active_, false)) {
  // A moved-from optional still holds a value, so it is emptied explicitly.
  other.owned_.reset();
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // Must come first: the rollback needs the old raw_, which the next two steps release and
    // overwrite.
    roll_back_quietly();
    owned_.reset();
    Session::operator=(std::move(other));
    owned_ = std::move(other.owned_);
    other.owned_.reset();
    mode_ = other.mode_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Transaction::~Transaction() {
  // Rolled back here, before an owned connection goes back to its pool.
  roll_back_quietly();
}

std::expected<void, SqliteError> Transaction::commit() {
  if (!active_) return std::unexpected(SqliteError::database(SQLITE_MISUSE, "the transaction has already ended"));
  // Cleared before COMMIT runs, so even after a failure a second commit() gets SQLITE_MISUSE and
  // the destructor does nothing.
  active_ = false;
  auto committed = run(*raw_, "COMMIT");
  if (!committed && raw_->in_transaction()) {
    // A commit that could not finish leaves the transaction open.
    if (!run(*raw_, "ROLLBACK")) raw_->broken = true;
  }
  return committed;
}

std::expected<void, SqliteError> Transaction::rollback() {
  if (!active_) return std::unexpected(SqliteError::database(SQLITE_MISUSE, "the transaction has already ended"));
  active_ = false;
  auto rolled_back = run(*raw_, "ROLLBACK");
  // If SQLite had already rolled back, ROLLBACK fails and its error is returned, but the
  // connection stays usable.
  if (!rolled_back && raw_->in_transaction()) raw_->broken = true;
  return rolled_back;
}

void Transaction::roll_back_quietly() noexcept {
  if (!active_ || raw_ == nullptr) return;
  active_ = false;
  // SQLite may already have rolled back after an error; that is not a failure.
  if (!raw_->in_transaction()) return;
  if (!run(*raw_, "ROLLBACK")) raw_->broken = true;
}

}  // namespace vostrek::sqlite
