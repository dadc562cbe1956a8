/*
 * Answers two questions about a list of completions by running one of two storage queries over it.
 * Both public functions share one coroutine and differ only in the query they pass, a plain
 * function pointer. The coroutine acquires a connection and runs the query on the blocking pool.
 */
#include "graph/completion/roots.h"

#include "graph/database.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

using RootsQuery = GraphResult<std::vector<NodeId>> (*)(sqlite::Session&, const std::vector<NodeId>&);

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> roots_on(storage::SqliteGraphStore store, RootsQuery query,
                                                                  std::vector<NodeId> completions) {
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The lambda refers to the connection, the query and the ids in this coroutine's frame. The
  // frame outlives the awaited call, so the connection stays held until the query is done.
  co_return co_await async::blocking(store.blocking(), [&] { return query(*connection, completions); });
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> attached_navigation_roots(const GraphDatabase& database,
                                                                                   std::vector<NodeId> completions) {
  return roots_on(database.store(), storage::attached_navigation::navigation_roots, std::move(completions));
}

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> resolved_invoke_roots(const GraphDatabase& database,
                                                                               std::vector<NodeId> completions) {
  return roots_on(database.store(), storage::attached_navigation::resolved_invoke_roots, std::move(completions));
}

}  // namespace vostrek::graph
