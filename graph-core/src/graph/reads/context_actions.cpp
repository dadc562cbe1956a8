#include "graph/reads/context_actions.h"

#include "graph/database.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/nodes.h"

namespace vostrek::graph {

namespace {

// One read transaction: the scope check refuses a node that is not an
// interaction before its actions are listed.
boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> context_actions_on(
    storage::SqliteGraphStore store, NodeId interaction) {
  auto list = [interaction](sqlite::Session& session) -> GraphResult<std::vector<InteractionContextAction>> {
    if (auto scope = storage::nodes::interaction_scope(session, interaction); !scope) {
      return std::unexpected(std::move(scope.error()));
    }
    return storage::contexts::actions(session, interaction);
  };
  co_return co_await store.read<std::vector<InteractionContextAction>>(std::move(list));
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<InteractionContextAction>>> reads::interaction_context_actions(
    const GraphDatabase& database, NodeId interaction) {
  return context_actions_on(database.store(), interaction);
}

}  // namespace vostrek::graph
