/*
 * Raises the epoch of a completion's authority inside a write transaction and turns "nothing was
 * raised" into a refusal. Activation first proves that the contract and scope can be read and
 * answers the new epoch; cutover only raises it. The public functions take the store from the
 * database and hand it to a coroutine that runs the work.
 */
#include "graph/completion/authority.h"

#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/authorities.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/errors.h"

namespace vostrek::graph {

namespace {

// Takes the store by value so that it lives in the coroutine frame for as long as the write is
// awaited.
boost::asio::awaitable<GraphResult<void>> cutover_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto cutover = [interaction](sqlite::Session& transaction) -> GraphResult<void> {
    auto raised = storage::authorities::raise_for_cutover(transaction, interaction);
    if (!raised) return std::unexpected(std::move(raised.error()));
    // A false answer is not a storage failure: the statement ran but found no eligible authority,
    // so it becomes Forbidden.
    if (!*raised) {
      return std::unexpected(GraphError::forbidden("completion authority is not eligible for broker cutover"));
    }
    return {};
  };
  co_return co_await store.write<void>(std::move(cutover));
}

GraphResult<std::uint64_t> activate_in(sqlite::Session& transaction, NodeId interaction) {
  // Only their failures matter: a broken contract or a node that is not an
  // interaction activates nothing.
  if (auto contract = storage::contracts::read(transaction, interaction); !contract) {
    return std::unexpected(std::move(contract.error()));
  }
  if (auto scope = InteractionScope::read(transaction, interaction); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  // Two layers of result: an error means the storage failed, an empty value means no authority
  // qualified, and a number is the raised epoch. An answer of 5 is returned as 5.
  auto epoch = storage::authorities::raise_for_activation(transaction, interaction);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  if (!*epoch) {
    return std::unexpected(GraphError::validation("terminal_completion", "completion",
                                                  "Only an active author-eligible completion can activate execution "
                                                  "authority."));
  }
  // Must precede the cast, which would turn -1 into the largest unsigned epoch.
  if (**epoch < 0) return std::unexpected(GraphError::internal("database returned invalid authority epoch"));
  return static_cast<std::uint64_t>(**epoch);
}

boost::asio::awaitable<GraphResult<std::uint64_t>> activate_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto activate = [interaction](sqlite::Session& transaction) { return activate_in(transaction, interaction); };
  co_return co_await store.write<std::uint64_t>(std::move(activate));
}

}  // namespace

// Not a coroutine itself: the store is fetched during the call, so the database reference is not
// read again once the awaitable runs.
boost::asio::awaitable<GraphResult<std::uint64_t>> activate_completion_authority(const GraphDatabase& database,
                                                                                 NodeId interaction) {
  return activate_on(database.store(), interaction);
}

boost::asio::awaitable<GraphResult<void>> cutover_completion_authority(const GraphDatabase& database,
                                                                       NodeId interaction) {
  return cutover_on(database.store(), interaction);
}

}  // namespace vostrek::graph
