/*
 * Each setter binds its value into a callable around one storage call and hands it to a shared
 * coroutine, which runs it through the store's write.
 */
#include "graph/database_settings.h"

#include "graph/database.h"
#include "graph/storage/sqlite/feature_config.h"

namespace vostrek::graph {

namespace {

// Store and callable are taken by value so that both live in the coroutine's frame until the write
// has finished.
template <class Write>
boost::asio::awaitable<GraphResult<void>> write_settings(storage::SqliteGraphStore store, Write write) {
  co_return co_await store.write<void>(std::move(write));
}

}  // namespace

boost::asio::awaitable<GraphResult<void>> set_temporal_features(const GraphDatabase& database,
                                                                TemporalFeatureConfig config) {
  // Captured by value because this function returns before the awaitable runs the callable.
  auto write = [config](sqlite::Session& transaction) {
    return storage::currents::set_temporal_features(transaction, config);
  };
  return write_settings(database.store(), write);
}

boost::asio::awaitable<GraphResult<void>> set_interaction_permissions_enabled(const GraphDatabase& database,
                                                                              bool enabled) {
  auto write = [enabled](sqlite::Session& transaction) {
    return storage::permissions::set_enabled(transaction, enabled);
  };
  return write_settings(database.store(), write);
}

}  // namespace vostrek::graph
