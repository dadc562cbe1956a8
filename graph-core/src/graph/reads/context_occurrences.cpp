/*
 * Answers with a node only if it holds as an occurrence in its source interaction. The source's
 * scope is read first; that scope then serves both to validate the occurrence and to read the
 * node. Each step takes its own connection and runs on the blocking pool. No transaction spans
 * them, so the second step may see writes made after the first.
 */
#include "graph/reads/context_occurrences.h"

#include <optional>
#include <utility>

#include "graph/database.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

constexpr std::string_view occurrence_path = "target";

GraphError invalid_occurrence() {
  return GraphError::validation(
      "invalid_context_occurrence", occurrence_path,
      "Context must identify an accepted node occurrence in the exact visible accepted source completion.");
}

// The store handle is taken by value: the caller's database may go away
// while the reads wait for a connection.
boost::asio::awaitable<GraphResult<GraphNode>> occurrence_on(storage::SqliteGraphStore store,
                                                             InteractionContextTarget target) {
  std::optional<storage::ReaderScope> source;
  {
    // The inner block gives up this connection before the second acquire. Holding both would let
    // calls wait on each other once the pool is used up.
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto scope = co_await async::blocking(store.blocking(), [&] {
      return storage::nodes::interaction_scope(*connection, target.source_interaction_node_id);
    });
    if (!scope) {
      // A source that is no interaction is an occurrence that does not
      // hold, not a refusal of the caller.
      const auto kind = scope.error().kind();
      // Just these two kinds become the validation error; other failures, such as a storage error,
      // keep their own.
      if (kind == GraphError::Kind::not_found || kind == GraphError::Kind::forbidden) {
        co_return std::unexpected(invalid_occurrence());
      }
      co_return std::unexpected(std::move(scope.error()));
    }
    source = std::move(*scope);
  }
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<GraphNode> {
    // The occurrence is validated before the node is read, so a node that is merely visible in the
    // source's scope is not enough.
    auto valid = storage::contexts::validate_occurrence(*connection, *source, occurrence_path, target);
    if (!valid) return std::unexpected(std::move(valid.error()));
    return storage::nodes::visible(*connection, *source, target.node_id);
  });
}

}  // namespace

boost::asio::awaitable<GraphResult<GraphNode>> reads::canonical_interaction_context_occurrence(
    const GraphDatabase& database, InteractionContextTarget target) {
  return occurrence_on(database.store(), target);
}

}  // namespace vostrek::graph
