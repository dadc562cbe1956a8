#pragma once
// A connection to the database: taken from a pool (and given back to it when
// dropped) or opened on its own.
#include <expected>
#include <memory>

#include "support/async/permit_queue.h"
#include "support/sqlite/error.h"
#include "support/sqlite/options.h"
#include "support/sqlite/session.h"

namespace vostrek::sqlite {

class Transaction;

namespace detail {
struct PoolState;
struct RawConnectionDeleter {
  void operator()(RawConnection* raw) const noexcept;
};
using OwnedRawConnection = std::unique_ptr<RawConnection, RawConnectionDeleter>;
}  // namespace detail

class Connection : public Session {
 public:
  // A connection outside any pool, with the same settings a pool applies.
  [[nodiscard]] static std::expected<Connection, SqliteError> open(const ConnectionOptions& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  // A pooled connection goes back to its pool; one still inside a
  // transaction is rolled back first.
  ~Connection();

  // Transactions on this connection, which must outlive them: reads begin
  // with "BEGIN", writes with "BEGIN IMMEDIATE" (include transaction.h).
  [[nodiscard]] std::expected<Transaction, SqliteError> begin_read();
  [[nodiscard]] std::expected<Transaction, SqliteError> begin_write();

  bool is_pooled() const noexcept { return pool_ != nullptr; }

 private:
  friend struct detail::PoolState;
  Connection(detail::OwnedRawConnection raw, std::shared_ptr<detail::PoolState> pool,
             async::SemaphoreGuard permit) noexcept;
  void give_back() noexcept;

  detail::OwnedRawConnection owned_;
  std::shared_ptr<detail::PoolState> pool_;
  async::SemaphoreGuard permit_;
};

}  // namespace vostrek::sqlite
