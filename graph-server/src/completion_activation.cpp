/*
 * Raises the authority epoch of an active completion and answers the new value. The coroutine
 * opens a write transaction, then hands a job to the store's blocking pool, where the checks, the
 * update and the read of the new epoch share that transaction. An error from these steps rolls
 * back, and the epoch is answered only after the commit succeeds.
 */
#include "completion_activation.h"

#include <optional>
#include <string_view>
#include <utility>

#include "graph/database.h"
#include "graph/scope.h"
#include "storage/sqlite/contracts.h"
#include "storage/sqlite/errors.h"
#include "storage/sqlite/store.h"
#include "storage/sqlite/values.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph_server {

namespace {

// The conditions are part of the UPDATE, so a completion that is missing, ineligible or not active
// changes 0 rows instead of raising a database error.
constexpr std::string_view activate_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1 AND EXISTS (SELECT 1 FROM completion_states "
    "WHERE interaction_node_id=?1 AND lifecycle='active')";

constexpr std::string_view epoch_sql = "SELECT authority_epoch FROM completion_authorities WHERE interaction_node_id=?1";

graph::GraphError not_activatable() {
  return graph::GraphError::validation("terminal_completion", "completion",
                                       "Only an active author-eligible completion can activate execution authority.");
}

graph::GraphResult<std::uint64_t> activate_on(sqlite::Session& transaction, graph::NodeId interaction) {
  if (auto contract = graph::storage::contracts::read(transaction, interaction); !contract) {
    return std::unexpected(std::move(contract.error()));
  }
  if (auto scope = graph::InteractionScope::read(transaction, interaction); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  auto changed = graph::storage::execute(transaction, activate_sql, interaction.value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  // One changed row is the sign of success; 0 becomes the terminal_completion refusal.
  if (*changed != 1) return std::unexpected(not_activatable());
  // Read after the update in the same transaction, so an epoch of 4 is answered as 5.
  auto epoch = graph::storage::fetch_scalar<std::int64_t>(transaction, epoch_sql, interaction.value());
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  // The sign must be checked before the cast, which would turn -1 into 18446744073709551615.
  if (!*epoch || **epoch < 0) return std::unexpected(graph::GraphError::internal("database returned invalid authority epoch"));
  return static_cast<std::uint64_t>(**epoch);
}

}  // namespace

boost::asio::awaitable<graph::GraphResult<std::uint64_t>> activate_completion_authority(
    const graph::GraphDatabase& database, graph::NodeId interaction) {
  const graph::storage::SqliteGraphStore store = database.store();
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  // The job may refer to `transaction` because the coroutine frame holds it until the awaited job
  // is done.
  auto job = [&transaction, interaction]() -> graph::GraphResult<std::uint64_t> {
    auto epoch = activate_on(*transaction, interaction);
    if (!epoch) {
      (void)transaction->rollback();
      return epoch;
    }
    if (auto committed = graph::storage::commit(*transaction); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return epoch;
  };
  co_return co_await async::blocking(store.blocking(), std::move(job));
}

}  // namespace vostrek::graph_server
