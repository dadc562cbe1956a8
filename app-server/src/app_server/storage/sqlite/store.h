#pragma once
// The app server's handle on product.sqlite3. Opening it guards against a
// file this program did not make, brings the schema up to date and checks
// the file's shape and stored rows; afterwards it hands out the pool's
// connections. Copies are cheap and share one pool.
//
// Connections and transactions taken from the store must be dropped before
// its last copy.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "app_server/storage/storage_error.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::sqlite {
class Pool;
}

namespace vostrek::app_server::storage::sqlite {

struct ReadinessPublications;

struct ProductStoreOptions {
  // Runs the SQLite work that may block; the store starts its own when none
  // is given.
  std::shared_ptr<async::BlockingPool> blocking;
  // How long a caller waits for one of the pool's connections.
  std::chrono::milliseconds acquire_timeout{30'000};
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5'000};
};

namespace detail {
struct ProductStoreState;
}

class SqliteProductStore {
 public:
  // Blocks the calling thread while it works: start-up calls it once,
  // before serving, as the graph server opens its store.
  //
  //  1. Opens a pool of at most 4 connections over `database_path`, creating
  //     the file when missing: foreign keys on, write-ahead log, synchronous
  //     NORMAL, 5 s busy time-out.
  //  2. Refuses a file that holds product tables without migration history
  //     (IncompatibleSchema "product tables exist without Vostrek migration
  //     history").
  //  3. Applies the pending migrations in version order; a refusal or
  //     failure of the runner is Migration.
  //  4. Validates the schema and the stored rows (schema::validate).
  //
  // A file that cannot be opened, or a failed statement, is Database. When
  // step 2, 3 or 4 fails the pool is closed before the error is returned.
  [[nodiscard]] static std::expected<SqliteProductStore, StorageError> open(const std::filesystem::path& database_path,
                                                                            ProductStoreOptions options = {});

  const vostrek::sqlite::Pool& pool() const noexcept;
  // Where callers run their statements off the I/O threads.
  async::BlockingPool& blocking() const noexcept;
  ReadinessPublications& readiness_publications() const noexcept;

 private:
  explicit SqliteProductStore(std::shared_ptr<detail::ProductStoreState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::ProductStoreState> state_;
};

}  // namespace vostrek::app_server::storage::sqlite
