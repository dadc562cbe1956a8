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
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "support/async/mutex.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/transaction.h"
#include "support/sqlite/write_road.h"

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
  // timeout for another writer. For a write that must span waits (an index
  // publication), hold writer_turn() from before this until after the
  // commit, so that the queued writes of `write` wait in the process.
  [[nodiscard]] boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_write() const;
  [[nodiscard]] boost::asio::awaitable<async::MutexGuard> writer_turn() const;

  // `work` inside a write transaction, answered after the commit that holds
  // it; a failure of `work` undoes all of its own changes and is returned,
  // a failed commit is returned and leaves nothing. Writes go through the
  // store's write road (support/sqlite/write_road.h): they queue in order
  // and run back to back on one thread, writes that wait together sharing
  // one transaction (each in its own savepoint, so `work` may see the rows
  // of the writes queued before it) and one sync of the log.
  //
  // `rerun` allowed says `work` may run again from its start (work_job.h).
  //
  //   auto node = co_await store.write<GraphNode>([&](sqlite::Session& tx) { return insert(tx, ...); });
  template <class T, class Work>
  [[nodiscard]] boost::asio::awaitable<GraphResult<T>> write(Work work,
                                                             sqlite::Rerun rerun = sqlite::Rerun::forbidden) const;
  // The same over "BEGIN", without the writers' queue: one snapshot.
  template <class T, class Work>
  [[nodiscard]] boost::asio::awaitable<GraphResult<T>> read(Work work) const;

  using Job = sqlite::WorkJob;
  [[nodiscard]] boost::asio::awaitable<GraphResult<void>> run_write(
      Job job, sqlite::Rerun rerun = sqlite::Rerun::forbidden) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<void>> run_read(Job job) const;
  // How the queued writes have grouped so far.
  sqlite::RoadStats road_stats() const;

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

template <class T, class Work>
boost::asio::awaitable<GraphResult<T>> SqliteGraphStore::write(Work work, sqlite::Rerun rerun) const {
  sqlite::road::Captured<T> out;
  auto job = sqlite::road::capture_into<T, GraphError>(out, work);
  auto done = co_await run_write(std::move(job), rerun);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return sqlite::road::release<T, GraphError>(out);
}

template <class T, class Work>
boost::asio::awaitable<GraphResult<T>> SqliteGraphStore::read(Work work) const {
  sqlite::road::Captured<T> out;
  auto job = sqlite::road::capture_into<T, GraphError>(out, work);
  auto done = co_await run_read(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return sqlite::road::release<T, GraphError>(out);
}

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
