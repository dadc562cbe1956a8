/*
 * Makes GraphWriter values and decides whether one may still change its graph. A writer pairs an
 * interaction's scope with its own copy of the database; the scope comes either from ensuring a
 * completion scope or from reading it and adding the caller's authority epoch. ensure_writable
 * works on a transaction the caller has open.
 */
#include "graph/interaction_handle.h"

#include <optional>

#include "graph/completion/initialization.h"
#include "graph/storage/sqlite/currents.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

GraphResult<void> GraphWriter::ensure_writable(sqlite::Session& transaction) const {
  // Checked before anything is read: an imported graph never changes.
  if (scope_.imported) return std::unexpected(GraphError::forbidden("imported conversation graphs are immutable"));
  // Authority is settled before the lifecycle, so a writer without it learns nothing about the
  // completion's state. Both reads use the caller's transaction and so see the same data as its
  // writes.
  if (auto active = scope_.require_active_authority(transaction); !active) return active;
  auto state = storage::currents::state(transaction, scope_.root);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->lifecycle != CompletionLifecycle::active) {
    return std::unexpected(
        GraphError::forbidden("this interaction already has an accepted completion or terminal completion state"));
  }
  return {};
}

namespace {

// Coroutines take the database by value, so a handle that goes away while
// they wait does not take their state with it.
boost::asio::awaitable<GraphResult<GraphWriter>> subgraph_writer_on(GraphDatabase database, NodeId interaction) {
  // The database is lent here and moved into the writer only after the wait.
  auto scope = co_await ensure_completion_scope(database, interaction);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  co_return GraphWriter(*scope, std::move(database));
}

boost::asio::awaitable<GraphResult<GraphWriter>> authority_writer_on(GraphDatabase database,
                                                                     CompletionAuthority authority) {
  const storage::SqliteGraphStore& store = database.store();
  // Optional because the result must outlive the block that holds the connection.
  std::optional<GraphResult<InteractionScope>> scope;
  {
    // The connection goes back to the pool before the writer lives on.
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Captures by reference, which holds because this coroutine stays suspended, with its locals
    // alive, until the blocking job is done.
    auto read_scope = [&] { return InteractionScope::read(*connection, authority.interaction); };
    scope = co_await async::blocking(store.blocking(), std::move(read_scope));
  }
  if (!*scope) co_return std::unexpected(std::move(scope->error()));
  (*scope)->authority_epoch = authority.epoch;
  co_return GraphWriter(**scope, std::move(database));
}

}  // namespace

boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_subgraph(const GraphDatabase& database,
                                                                     NodeId interaction) {
  return subgraph_writer_on(database, interaction);
}

boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_completion_authority(const GraphDatabase& database,
                                                                                 CompletionAuthority authority) {
  return authority_writer_on(database, authority);
}

}  // namespace vostrek::graph
