/*
 * Opens the product database and gives callers one shared handle on it. Opening builds a
 * connection pool, places it in a state object with the write road, then guards, migrates and
 * validates the file before a store is returned. Afterwards reads and writes go through the road,
 * whose results are turned into store errors here. Copies of the store share that state by shared
 * pointer, and each coroutine holds its own reference to it while it runs.
 */
#include "app_server/storage/sqlite/store.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "app_server/storage/sqlite/migrations.h"
#include "app_server/storage/sqlite/readiness_publications.h"
#include "app_server/storage/sqlite/schema.h"
#include "support/async/blocking_pool.h"
#include "support/async/mutex.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/migration.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/transaction.h"
#include "support/sqlite/write_road.h"

namespace vostrek::app_server::storage::sqlite {

namespace detail {

struct ProductStoreState {
  // The road is built from the members, not from the parameters, which have been moved from by
  // then. That works because both members are declared, and so initialised, before it.
  ProductStoreState(std::shared_ptr<async::BlockingPool> blocking_in, vostrek::sqlite::Pool pool_in)
      : blocking(std::move(blocking_in)), pool(std::move(pool_in)), road(pool, blocking) {}

  // Declared first: the pool runs its work here, so it must go last.
  std::shared_ptr<async::BlockingPool> blocking;
  vostrek::sqlite::Pool pool;
  ReadinessPublications readiness;
  // Every write of the store queues here; declared last, so that its
  // writer thread ends first.
  vostrek::sqlite::WriteRoad road;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

// SQLite keeps foreign key enforcement per connection, so it belongs in the options the pool opens
// connections with, not in a statement run once on the file.
vostrek::sqlite::ConnectionOptions connection_options(const std::filesystem::path& path,
                                                      const ProductStoreOptions& options) {
  return {.path = path,
          .create_if_missing = true,
          .foreign_keys = true,
          .write_ahead_log = true,
          .synchronous = vostrek::sqlite::Synchronous::normal,
          // Each queued write's savepoint journals the pages it touches; past
          // 64 KiB that journal would spill to a temporary file on every write.
          .temp_store_in_memory = true,
          .busy_timeout = options.busy_timeout};
}

vostrek::sqlite::PoolOptions pool_options(const ProductStoreOptions& options) {
  // With a minimum of 0 the pool need not hold idle connections. The idle limit is ten minutes and
  // the lifetime limit thirty.
  return {.max_connections = 4,
          .min_connections = 0,
          .acquire_timeout = options.acquire_timeout,
          .max_lifetime = 1800s,
          .idle_timeout = 600s,
          .test_before_acquire = true};
}

// The one place where the road's own failures become product store errors:
// Database, carrying the SQL layer's error.
StorageError road_error(const vostrek::sqlite::RoadError& error) { return StorageError::database(error.error); }

// The state is a parameter of each coroutine so that its frame keeps it alive.
boost::asio::awaitable<std::expected<void, StorageError>> run_write_on(
    std::shared_ptr<const detail::ProductStoreState> state, SqliteProductStore::Job job) {
  auto done = co_await state->road.write(std::move(job));
  // A failure of the job itself comes back unchanged; road_error is applied only when the road
  // failed.
  co_return vostrek::sqlite::road::settle<StorageError>(std::move(done), road_error);
}

boost::asio::awaitable<std::expected<void, StorageError>> run_read_on(
    std::shared_ptr<const detail::ProductStoreState> state, SqliteProductStore::Job job) {
  auto done = co_await state->road.read(std::move(job));
  co_return vostrek::sqlite::road::settle<StorageError>(std::move(done), road_error);
}

boost::asio::awaitable<std::expected<vostrek::sqlite::Transaction, StorageError>> begin_write_on(
    std::shared_ptr<const detail::ProductStoreState> state) {
  auto transaction = co_await state->road.begin_write();
  // This error is already the SQL layer's own, not a RoadError, so it is wrapped directly instead
  // of through road_error.
  if (!transaction) co_return std::unexpected(StorageError::database(std::move(transaction.error())));
  // The frame's reference to the state ends with this coroutine, so the caller must keep a store
  // copy alive for as long as it holds the transaction.
  co_return std::move(*transaction);
}

boost::asio::awaitable<async::MutexGuard> turn_on(std::shared_ptr<const detail::ProductStoreState> state) {
  co_return co_await state->road.writer_turn();
}

// Steps 2 to 4 of opening, on one pooled connection.
std::expected<void, StorageError> migrate_and_validate(const vostrek::sqlite::Pool& pool) {
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(StorageError::database(std::move(connection.error())));
  // Must run before the runner, since it judges the file as it was found, and the migrations
  // change that.
  if (auto guarded = schema::validate_existing_or_empty(*connection); !guarded) return guarded;
  // Built on the first open and reused by later ones in the same process.
  static const vostrek::sqlite::MigrationRunner runner(product_migrations());
  if (auto applied = runner.apply(*connection); !applied) {
    return std::unexpected(StorageError::migration(std::move(applied.error())));
  }
  // The connection is released when this function returns, so it is no longer held when open
  // closes the pool after a failure.
  return schema::validate(*connection);
}

}  // namespace

std::expected<SqliteProductStore, StorageError> SqliteProductStore::open(const std::filesystem::path& database_path,
                                                                         ProductStoreOptions options) {
  // Moving the pointer out of options is harmless to the next line, which reads only the two
  // time-outs.
  auto blocking = options.blocking ? std::move(options.blocking) : std::make_shared<async::BlockingPool>();
  auto pool = vostrek::sqlite::Pool::open(connection_options(database_path, options), pool_options(options), *blocking);
  if (!pool) return std::unexpected(StorageError::database(std::move(pool.error())));
  // Only the shared pointer moves; the BlockingPool stays at the address that the connection pool
  // was opened with.
  auto state = std::make_shared<detail::ProductStoreState>(std::move(blocking), std::move(*pool));
  if (auto ready = migrate_and_validate(state->pool); !ready) {
    // Nobody may use a database that failed its migration or its checks.
    state->pool.close();
    return std::unexpected(std::move(ready.error()));
  }
  return SqliteProductStore(std::move(state));
}

// Not a coroutine: state_ is copied during the call, so the returned awaitable does not depend on
// this store object.
boost::asio::awaitable<std::expected<void, StorageError>> SqliteProductStore::run_write(Job job) const {
  return run_write_on(state_, std::move(job));
}

boost::asio::awaitable<std::expected<void, StorageError>> SqliteProductStore::run_read(Job job) const {
  return run_read_on(state_, std::move(job));
}

boost::asio::awaitable<std::expected<vostrek::sqlite::Transaction, StorageError>> SqliteProductStore::begin_write()
    const {
  return begin_write_on(state_);
}

boost::asio::awaitable<async::MutexGuard> SqliteProductStore::writer_turn() const { return turn_on(state_); }

vostrek::sqlite::RoadStats SqliteProductStore::road_stats() const { return state_->road.stats(); }

// The reference points into the shared state and does not extend its life; it is valid while some
// store copy remains.
const vostrek::sqlite::Pool& SqliteProductStore::pool() const noexcept { return state_->pool; }

async::BlockingPool& SqliteProductStore::blocking() const noexcept { return *state_->blocking; }

// Mutable from a const method because constness of the shared pointer does not reach the state, so
// all copies change the same object.
ReadinessPublications& SqliteProductStore::readiness_publications() const noexcept { return state_->readiness; }

}  // namespace vostrek::app_server::storage::sqlite
