/*
 * Ties a SQLite handle to where it came from. The `Session` base holds a plain pointer to it while
 * `owned_` holds the ownership. Destruction and move assignment go through `give_back`, which
 * hands the handle to its pool or, without a pool, deletes it.
 */
#include "support/sqlite/connection.h"

#include <sqlite3.h>

#include "support/sqlite/pool_state.h"
#include "support/sqlite/raw_connection.h"
#include "support/sqlite/transaction.h"

namespace vostrek::sqlite {

namespace detail {

// Defined here, where `RawConnection` is complete, so that users of the header need only its
// declaration.
void RawConnectionDeleter::operator()(RawConnection* raw) const noexcept { delete raw; }

}  // namespace detail

std::expected<Connection, SqliteError> Connection::open(const ConnectionOptions& options) {
  auto raw = detail::RawConnection::open(options);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return Connection(detail::OwnedRawConnection(raw->release()), nullptr, {});
}

// The base is initialised first, so it reads the pointer before `owned_` takes it over.
Connection::Connection(detail::OwnedRawConnection raw, std::shared_ptr<detail::PoolState> pool,
                       async::SemaphoreGuard permit) noexcept
    : Session(raw.get()), owned_(std::move(raw)), pool_(std::move(pool)), permit_(std::move(permit)) {}

Connection::Connection(Connection&& other) noexcept
    : Session(std::move(other)),
      owned_(std::move(other.owned_)),
      pool_(std::move(other.pool_)),
      permit_(std::move(other.permit_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The connection held until now goes back before its pool and permit are overwritten.
    give_back();
    Session::operator=(std::move(other));
    owned_ = std::move(other.owned_);
    pool_ = std::move(other.pool_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

Connection::~Connection() { give_back(); }

void Connection::give_back() noexcept {
  // Empty after a move, so a moved-from connection returns nothing.
  if (!owned_) return;
  raw_ = nullptr;
  if (pool_) {
    // The connection is back among the idle ones before its permit frees
    // the next waiter.
    std::exchange(pool_, nullptr)->give_back(std::move(owned_));
    permit_.release();
  } else {
    owned_.reset();
  }
}

std::expected<Transaction, SqliteError> Connection::begin_read() {
  return Transaction::begin(*this, TransactionMode::read);
}

std::expected<Transaction, SqliteError> Connection::begin_write() {
  return Transaction::begin(*this, TransactionMode::write);
}

}  // namespace vostrek::sqlite
