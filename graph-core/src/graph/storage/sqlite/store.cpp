#include "graph/storage/sqlite/store.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "graph/storage/sqlite/audit.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/migrations.h"
#include "support/async/blocking_pool.h"
#include "support/async/mutex.h"
#include "support/sqlite/migration.h"

namespace vostrek::graph::storage {

namespace detail {

struct StoreState {
  StoreState(std::shared_ptr<async::BlockingPool> blocking_in, sqlite::Pool pool_in)
      : blocking(std::move(blocking_in)), pool(std::move(pool_in)), road(pool, blocking) {}

  // Declared first: the pool runs its work here, so it must go last.
  std::shared_ptr<async::BlockingPool> blocking;
  sqlite::Pool pool;
  // Every write of the store queues here; declared last, so that its
  // writer thread ends first.
  sqlite::WriteRoad road;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

// The first version that rebuilds `actions`, which other tables refer to.
constexpr std::int64_t actions_rebuild_version = 12;

sqlite::ConnectionOptions connection_options(const std::filesystem::path& path, const StoreOptions& options) {
  return {.path = path,
          .create_if_missing = true,
          .foreign_keys = true,
          .write_ahead_log = true,
          .synchronous = sqlite::Synchronous::full,
          // Each queued write's savepoint journals the pages it touches; past
          // 64 KiB that journal would spill to a temporary file on every write.
          .temp_store_in_memory = true,
          .busy_timeout = options.busy_timeout};
}

sqlite::PoolOptions pool_options(const StoreOptions& options) {
  return {.max_connections = 4,
          .min_connections = 0,
          .acquire_timeout = options.acquire_timeout,
          .max_lifetime = 1800s,
          .idle_timeout = 600s,
          .test_before_acquire = true};
}

// The state is a parameter so that the coroutine frame keeps it alive.
boost::asio::awaitable<GraphResult<sqlite::Connection>> acquire_on(std::shared_ptr<const detail::StoreState> state) {
  auto connection = co_await state->pool.acquire();
  co_return storage_result(std::move(connection));
}

boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_read_on(
    std::shared_ptr<const detail::StoreState> state) {
  auto transaction = co_await state->pool.begin_read();
  co_return storage_result(std::move(transaction));
}

boost::asio::awaitable<GraphResult<sqlite::Transaction>> begin_write_on(
    std::shared_ptr<const detail::StoreState> state) {
  auto transaction = co_await state->road.begin_write();
  co_return storage_result(std::move(transaction));
}

// The road's answer as a graph result; the state is a parameter so that the
// coroutine frame keeps it alive.
boost::asio::awaitable<GraphResult<void>> run_write_on(std::shared_ptr<const detail::StoreState> state,
                                                       SqliteGraphStore::Job job, sqlite::Rerun rerun) {
  auto done = co_await state->road.write(std::move(job), rerun);
  co_return sqlite::road::settle<GraphError>(std::move(done), road_error);
}

boost::asio::awaitable<GraphResult<void>> run_read_on(std::shared_ptr<const detail::StoreState> state,
                                                      SqliteGraphStore::Job job) {
  auto done = co_await state->road.read(std::move(job));
  co_return sqlite::road::settle<GraphError>(std::move(done), road_error);
}

boost::asio::awaitable<async::MutexGuard> turn_on(std::shared_ptr<const detail::StoreState> state) {
  co_return co_await state->road.writer_turn();
}

}  // namespace

GraphResult<SqliteGraphStore> SqliteGraphStore::open(const std::filesystem::path& path, StoreOptions options) {
  auto blocking = options.blocking ? std::move(options.blocking) : std::make_shared<async::BlockingPool>();
  auto pool = sqlite::Pool::open(connection_options(path, options), pool_options(options), *blocking);
  if (!pool) return std::unexpected(storage_error(pool.error()));
  auto state = std::make_shared<const detail::StoreState>(std::move(blocking), std::move(*pool));
  return migrate_or_close(SqliteGraphStore(std::move(state)));
}

GraphResult<SqliteGraphStore> SqliteGraphStore::migrate_or_close(SqliteGraphStore store) {
  if (auto ran = migrations::run(store.pool()); !ran) {
    // Nobody may use a store that failed its migration or its checks.
    store.pool().close();
    return std::unexpected(std::move(ran.error()));
  }
  return store;
}

boost::asio::awaitable<GraphResult<sqlite::Connection>> SqliteGraphStore::acquire() const { return acquire_on(state_); }

boost::asio::awaitable<GraphResult<sqlite::Transaction>> SqliteGraphStore::begin_read() const {
  return begin_read_on(state_);
}

boost::asio::awaitable<GraphResult<sqlite::Transaction>> SqliteGraphStore::begin_write() const {
  return begin_write_on(state_);
}

boost::asio::awaitable<async::MutexGuard> SqliteGraphStore::writer_turn() const { return turn_on(state_); }

sqlite::RoadStats SqliteGraphStore::road_stats() const { return state_->road.stats(); }

boost::asio::awaitable<GraphResult<void>> SqliteGraphStore::run_write(Job job, sqlite::Rerun rerun) const {
  return run_write_on(state_, std::move(job), rerun);
}

boost::asio::awaitable<GraphResult<void>> SqliteGraphStore::run_read(Job job) const {
  return run_read_on(state_, std::move(job));
}

GraphResult<sqlite::Connection> SqliteGraphStore::acquire_sync() const {
  return storage_result(state_->pool.acquire_sync());
}

GraphResult<sqlite::Transaction> SqliteGraphStore::begin_read_sync() const {
  return storage_result(state_->pool.begin_read_sync());
}

GraphResult<sqlite::Transaction> SqliteGraphStore::begin_write_sync() const {
  return storage_result(state_->pool.begin_write_sync());
}

const sqlite::Pool& SqliteGraphStore::pool() const noexcept { return state_->pool; }

async::BlockingPool& SqliteGraphStore::blocking() const noexcept { return *state_->blocking; }

GraphResult<void> commit(sqlite::Transaction& transaction) { return storage_result(transaction.commit()); }

namespace migrations {

GraphResult<void> run(const sqlite::Pool& pool) {
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(storage_error(connection.error()));

  auto version = sqlite::highest_applied_version(*connection);
  if (!version) return std::unexpected(storage_error(version.error()));
  const bool legacy = version->has_value() && **version < actions_rebuild_version;

  // Inside the migration's own transaction the PRAGMA would do nothing.
  if (legacy) {
    if (auto off = connection->execute("PRAGMA foreign_keys=OFF"); !off) {
      return std::unexpected(storage_error(off.error()));
    }
  }
  const sqlite::MigrationRunner runner(graph_store_migrations());
  auto applied = runner.apply(*connection);
  std::optional<sqlite::SqliteError> restore_failure;
  if (legacy) {
    // Restored whatever happened, before the connection serves anyone else.
    if (auto on = connection->execute("PRAGMA foreign_keys=ON"); !on) restore_failure = std::move(on.error());
  }
  if (!applied) return std::unexpected(migration_error(applied.error()));
  if (restore_failure) return std::unexpected(storage_error(*restore_failure));

  if (auto checked = audit::check_foreign_keys(*connection); !checked) return checked;
  return audit::legacy_interaction_input_digests(*connection);
}

}  // namespace migrations

}  // namespace vostrek::graph::storage
