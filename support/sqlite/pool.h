#pragma once
// A pool of at most N connections to one database, shared by every task of
// the process. Waiting tasks are served first come, first served; an idle
// connection is checked before it is handed out again and closed once it
// has been idle or open for too long.
//
// The blocking pool passed to open() runs the statements that may block
// (opening connections, "BEGIN IMMEDIATE", closing) and must outlive the
// pool and every connection taken from it.
#include <cstddef>
#include <expected>
#include <memory>

#include "support/async/awaitable_fwd.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/error.h"
#include "support/sqlite/options.h"
#include "support/sqlite/transaction.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::sqlite {

struct PoolStats {
  std::size_t open = 0;  // connections open, idle or in use
  std::size_t idle = 0;
  std::size_t in_use = 0;
  std::size_t waiting = 0;  // tasks waiting for a connection
};

// A handle: copies share the same pool.
class Pool {
 public:
  // Opens one connection to check the settings and keeps it idle.
  [[nodiscard]] static std::expected<Pool, SqliteError> open(ConnectionOptions connection_options, PoolOptions options,
                                                             async::BlockingPool& blocking);

  // For request code: waits without blocking its thread.
  [[nodiscard]] async::Awaitable<std::expected<Connection, SqliteError>> acquire() const;
  [[nodiscard]] async::Awaitable<std::expected<Transaction, SqliteError>> begin_read() const;
  [[nodiscard]] async::Awaitable<std::expected<Transaction, SqliteError>> begin_write() const;

  // For start-up code and tests: blocks the calling thread.
  [[nodiscard]] std::expected<Connection, SqliteError> acquire_sync() const;
  [[nodiscard]] std::expected<Transaction, SqliteError> begin_read_sync() const;
  [[nodiscard]] std::expected<Transaction, SqliteError> begin_write_sync() const;

  // Hands out no further connection (waiting tasks fail at once), closes the
  // idle ones and blocks until those in use have come back and are closed.
  void close() const;
  bool is_closed() const;

  PoolStats stats() const;
  const ConnectionOptions& connection_options() const noexcept;
  const PoolOptions& options() const noexcept;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace vostrek::sqlite
