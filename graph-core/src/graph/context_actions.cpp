/*
 * Reads the context actions of an interaction in two steps: a scope lookup that must succeed, then
 * the actions themselves. Both queries run on the store's blocking pool while the coroutine waits.
 */
#include "graph/context_actions.h"

#include "graph/database.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

// Two pooled connections, one after the other, none held across both reads.
boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> context_actions_on(
    storage::SqliteGraphStore store, NodeId interaction) {
  {
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto scope = co_await async::blocking(
        store.blocking(), [&] { return storage::nodes::interaction_scope(*connection, interaction); });
    // Only the failure matters here, the scope's value is dropped: an interaction whose scope
    // cannot be read ends with that error instead of a list.
    if (!scope) co_return std::unexpected(std::move(scope.error()));
  }
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await async::blocking(store.blocking(),
                                     [&] { return storage::contexts::actions(*connection, interaction); });
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> interaction_context_actions(
    const GraphDatabase& database, NodeId interaction) {
  // The store is copied into the coroutine's parameter, so the awaitable does not lean on the
  // handle.
  return context_actions_on(database.store(), interaction);
}

}  // namespace vostrek::graph
