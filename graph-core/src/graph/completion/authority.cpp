#include "graph/completion/authority.h"

#include <string_view>

#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/values.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

constexpr std::string_view cutover_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1";

boost::asio::awaitable<GraphResult<void>> cutover_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return co_await async::blocking(store.blocking(), [&]() -> GraphResult<void> {
    auto changed = transaction->execute(cutover_sql, interaction.value());
    if (!changed) return std::unexpected(storage::storage_error(changed.error()));
    if (*changed != 1) {
      (void)transaction->rollback();
      return std::unexpected(GraphError::forbidden("completion authority is not eligible for broker cutover"));
    }
    return storage::commit(*transaction);
  });
}

// Raised and read back in one statement, so the token is bound to exactly
// the epoch this activation made.
constexpr std::string_view activate_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1 AND EXISTS (SELECT 1 FROM completion_states "
    "WHERE interaction_node_id=?1 AND lifecycle='active') RETURNING authority_epoch";

GraphResult<std::uint64_t> activate_in(sqlite::Session& transaction, NodeId interaction) {
  // Only their failures matter: a broken contract or a node that is not an
  // interaction activates nothing.
  if (auto contract = storage::contracts::read(transaction, interaction); !contract) {
    return std::unexpected(std::move(contract.error()));
  }
  if (auto scope = InteractionScope::read(transaction, interaction); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  auto epoch = storage::fetch_scalar<std::int64_t>(transaction, activate_sql, interaction.value());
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
