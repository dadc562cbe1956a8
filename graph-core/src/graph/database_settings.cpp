#include "graph/database_settings.h"

#include "graph/database.h"
#include "graph/storage/sqlite/feature_config.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

template <class Write>
boost::asio::awaitable<GraphResult<void>> write_settings(storage::SqliteGraphStore store, Write write) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<void> {
    if (auto written = write(*transaction); !written) return written;
    return storage::commit(*transaction);
  });
}

}  // namespace

boost::asio::awaitable<GraphResult<void>> set_temporal_features(const GraphDatabase& database,
                                                                TemporalFeatureConfig config) {
  auto write = [config](sqlite::Session& transaction) {
    return storage::currents::set_temporal_features(transaction, config);
  };
  return write_settings(database.store(), write);
}

boost::asio::awaitable<GraphResult<void>> set_interaction_permissions_enabled(const GraphDatabase& database,
                                                                              bool enabled) {
  auto write = [enabled](sqlite::Session& transaction) { return storage::permissions::set_enabled(transaction, enabled); };
  return write_settings(database.store(), write);
}

}  // namespace vostrek::graph
