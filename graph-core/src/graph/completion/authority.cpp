#include "graph/completion/authority.h"

#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/authorities.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/errors.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

boost::asio::awaitable<GraphResult<void>> cutover_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<void> {
    auto raised = storage::authorities::raise_for_cutover(*transaction, interaction);
    if (!raised) return std::unexpected(std::move(raised.error()));
    if (!*raised) {
      (void)transaction->rollback();
      return std::unexpected(GraphError::forbidden("completion authority is not eligible for broker cutover"));
    }
    return storage::commit(*transaction);
  });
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
  auto epoch = storage::authorities::raise_for_activation(transaction, interaction);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  if (!*epoch) {
    return std::unexpected(GraphError::validation("terminal_completion", "completion",
                                                  "Only an active author-eligible completion can activate execution "
                                                  "authority."));
  }
  if (**epoch < 0) return std::unexpected(GraphError::internal("database returned invalid authority epoch"));
  return static_cast<std::uint64_t>(**epoch);
}

boost::asio::awaitable<GraphResult<std::uint64_t>> activate_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<std::uint64_t> {
    auto epoch = activate_in(*transaction, interaction);
    if (!epoch) return epoch;
    if (auto committed = storage::commit(*transaction); !committed) return std::unexpected(std::move(committed.error()));
    return epoch;
  });
}

}  // namespace

boost::asio::awaitable<GraphResult<std::uint64_t>> activate_completion_authority(const GraphDatabase& database,
                                                                                 NodeId interaction) {
  return activate_on(database.store(), interaction);
}

boost::asio::awaitable<GraphResult<void>> cutover_completion_authority(const GraphDatabase& database,
                                                                       NodeId interaction) {
  return cutover_on(database.store(), interaction);
}

}  // namespace vostrek::graph
