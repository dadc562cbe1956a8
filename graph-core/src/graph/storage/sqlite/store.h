#pragma once
// The graph server's handle on its SQLite database. Opening it brings the
// schema up to date and checks the stored data; afterwards it hands out
// pooled connections and transactions to the graph core and the request
// handlers. Copies are cheap and share one pool.
//
// Connections and transactions taken from the store must be dropped before
// its last copy.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/transaction.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::graph::storage {

struct StoreOptions {
  // Runs the SQLite work that may block; the store starts its own when none
  // is given.
  std::shared_ptr<async::BlockingPool> blocking;
  // How long a caller waits for one of the pool's connections.
  std::chrono::milliseconds acquire_timeout{30'000};
  // How long a statement waits for another connection's lock, such as a
  // second writer at its "BEGIN IMMEDIATE".
  std::chrono::milliseconds busy_timeout{5'000};
};

namespace detail {
struct StoreState;
}

class SqliteGraphStore {
 public:
  // Creates the file when missing, opens one connection at once (a path
  // that cannot be opened fails here with Storage), then migrate_or_close.
  [[nodiscard]] static GraphResult<SqliteGraphStore> open(const std::filesystem::path& path, StoreOptions options = {});
  // Runs the migrations and the checks that follow them. On failure the
  // pool is closed first and the error is returned unchanged.
  [[nodiscard]] static GraphResult<SqliteGraphStore> migrate_or_close(SqliteGraphStore store);

  // For request code: wait without blocking the thread. Failures are
  // Storage (a pool timed out after the acquire timeout, a locked database).
  [[nodiscard]] boost::asio::awaitable<GraphResult<sqlite::Connection>> acquire() const;
  // "BEGIN": every read inside sees one snapshot.
  [[nodiscard]] boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_read() const;
  // "BEGIN IMMEDIATE": takes the write lock at once, waiting up to the busy
  // timeout for another writer.
  [[nodiscard]] boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_write() const;

  // For start-up code and tests: block the calling thread.
  [[nodiscard]] GraphResult<sqlite::Connection> acquire_sync() const;
  [[nodiscard]] GraphResult<sqlite::Transaction> begin_read_sync() const;
  [[nodiscard]] GraphResult<sqlite::Transaction> begin_write_sync() const;

  const sqlite::Pool& pool() const noexcept;
  // Where callers run their statements off the I/O threads.
  async::BlockingPool& blocking() const noexcept;

 private:
  explicit SqliteGraphStore(std::shared_ptr<const detail::StoreState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<const detail::StoreState> state_;
};

// "COMMIT"; a failure is Storage and none of the transaction's changes remain.
[[nodiscard]] GraphResult<void> commit(sqlite::Transaction& transaction);

namespace migrations {

// Brings the store to the latest version on one pooled connection, then
// runs the foreign-key check and the input digest audit. Stores below
// version 12 are migrated with foreign keys off on that connection, so that
// the rebuild of `actions` can drop the old table.
[[nodiscard]] GraphResult<void> run(const sqlite::Pool& pool);

}  // namespace migrations

}  // namespace vostrek::graph::storage
