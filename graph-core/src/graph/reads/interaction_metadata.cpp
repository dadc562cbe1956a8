/*
 * Looks up the lease and the input identity stored for an interaction, each in a store read of its
 * own and without an authority check. Both results have two levels: the outer one carries an
 * error, the inner optional says whether anything was stored.
 */
#include "graph/reads/interaction_metadata.h"

#include "graph/database.h"
#include "graph/storage/sqlite/nodes.h"

namespace vostrek::graph {

namespace {

boost::asio::awaitable<GraphResult<std::optional<InteractionInvocation>>> lease_on(storage::SqliteGraphStore store,
                                                                                   NodeId interaction) {
  auto read = [interaction](sqlite::Session& session) -> GraphResult<std::optional<InteractionInvocation>> {
    auto lease = storage::nodes::interaction_lease(session, interaction);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // An interaction without a lease is a normal answer, so it yields an empty optional and no
    // error.
    if (!*lease) return std::optional<InteractionInvocation>{};
    // Source interaction and source action are filled in together, so a caller that gets a value
    // has both.
    return std::optional<InteractionInvocation>(InteractionInvocation{
        .source_interaction_node_id = (*lease)->source_interaction, .source_action_id = (*lease)->action});
  };
  co_return co_await store.read<std::optional<InteractionInvocation>>(std::move(read));
}

boost::asio::awaitable<GraphResult<std::optional<storage::InputIdentity>>> identity_on(storage::SqliteGraphStore store,
                                                                                       NodeId interaction) {
  // The storage result passes through unchanged, including an empty optional.
  auto read = [interaction](sqlite::Session& session) { return storage::nodes::input_identity(session, interaction); };
  co_return co_await store.read<std::optional<storage::InputIdentity>>(std::move(read));
}

}  // namespace

boost::asio::awaitable<GraphResult<std::optional<InteractionInvocation>>> reads::interaction_invocation(
    const GraphDatabase& database, NodeId interaction) {
  // `database` is used just for this call; the coroutine owns its copy of the store.
  return lease_on(database.store(), interaction);
}

boost::asio::awaitable<GraphResult<std::optional<storage::InputIdentity>>> reads::interaction_input_identity(
    const GraphDatabase& database, NodeId interaction) {
  return identity_on(database.store(), interaction);
}

}  // namespace vostrek::graph
