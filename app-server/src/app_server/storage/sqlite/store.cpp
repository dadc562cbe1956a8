#include "app_server/storage/sqlite/store.h"

#include <utility>

#include "app_server/storage/sqlite/migrations.h"
#include "app_server/storage/sqlite/readiness_publications.h"
#include "app_server/storage/sqlite/schema.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/migration.h"
#include "support/sqlite/pool.h"

namespace vostrek::app_server::storage::sqlite {

namespace detail {

struct ProductStoreState {
  ProductStoreState(std::shared_ptr<async::BlockingPool> blocking_in, vostrek::sqlite::Pool pool_in)
      : blocking(std::move(blocking_in)), pool(std::move(pool_in)) {}

  // Declared first: the pool runs its work here, so it must go last.
  std::shared_ptr<async::BlockingPool> blocking;
  vostrek::sqlite::Pool pool;
  ReadinessPublications readiness;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

vostrek::sqlite::ConnectionOptions connection_options(const std::filesystem::path& path,
                                                      const ProductStoreOptions& options) {
  return {.path = path,
          .create_if_missing = true,
          .foreign_keys = true,
          .write_ahead_log = true,
          .synchronous = vostrek::sqlite::Synchronous::normal,
          .busy_timeout = options.busy_timeout};
}

vostrek::sqlite::PoolOptions pool_options(const ProductStoreOptions& options) {
  return {.max_connections = 4,
          .min_connections = 0,
          .acquire_timeout = options.acquire_timeout,
          .max_lifetime = 1800s,
          .idle_timeout = 600s,
          .test_before_acquire = true};
}

// Steps 2 to 4 of opening, on one pooled connection.
std::expected<void, StorageError> migrate_and_validate(const vostrek::sqlite::Pool& pool) {
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(StorageError::database(std::move(connection.error())));
  if (auto guarded = schema::validate_existing_or_empty(*connection); !guarded) return guarded;
  static const vostrek::sqlite::MigrationRunner runner(product_migrations());
  if (auto applied = runner.apply(*connection); !applied) {
    return std::unexpected(StorageError::migration(std::move(applied.error())));
  }
  return schema::validate(*connection);
}

}  // namespace

std::expected<SqliteProductStore, StorageError> SqliteProductStore::open(const std::filesystem::path& database_path,
                                                                         ProductStoreOptions options) {
  auto blocking = options.blocking ? std::move(options.blocking) : std::make_shared<async::BlockingPool>();
  auto pool = vostrek::sqlite::Pool::open(connection_options(database_path, options), pool_options(options), *blocking);
  if (!pool) return std::unexpected(StorageError::database(std::move(pool.error())));
  auto state = std::make_shared<detail::ProductStoreState>(std::move(blocking), std::move(*pool));
  if (auto ready = migrate_and_validate(state->pool); !ready) {
    // Nobody may use a database that failed its migration or its checks.
    state->pool.close();
    return std::unexpected(std::move(ready.error()));
  }
  return SqliteProductStore(std::move(state));
}

const vostrek::sqlite::Pool& SqliteProductStore::pool() const noexcept { return state_->pool; }

async::BlockingPool& SqliteProductStore::blocking() const noexcept { return *state_->blocking; }

ReadinessPublications& SqliteProductStore::readiness_publications() const noexcept { return state_->readiness; }

}  // namespace vostrek::app_server::storage::sqlite
