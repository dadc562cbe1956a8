/*
 * Looks up the receipt of a current transition by interaction and operation key. The public
 * function passes its arguments to a coroutine, which checks the interaction and reads the receipt
 * in one store read, so both see the same state.
 */
#include "graph/completion/receipts.h"

#include <utility>

#include "graph/database.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion {

namespace {

boost::asio::awaitable<GraphResult<std::optional<CurrentTransitionReceipt>>> receipt_on(storage::SqliteGraphStore store,
                                                                                        NodeId interaction,
                                                                                        std::string operation_key) {
  auto work = [interaction,
               &operation_key](sqlite::Session& session) -> GraphResult<std::optional<CurrentTransitionReceipt>> {
    // The scope itself is not used; resolving it is the check that this node may be asked about.
    // It comes before the receipt lookup, so an unsuitable node gives an error and not an empty
    // answer.
    if (auto scope = storage::nodes::interaction_scope(session, interaction); !scope) {
      return std::unexpected(std::move(scope.error()));
    }
    return storage::currents::receipt(session, interaction, operation_key);
  };
  co_return co_await store.read<std::optional<CurrentTransitionReceipt>>(std::move(work));
}

}  // namespace

boost::asio::awaitable<GraphResult<std::optional<CurrentTransitionReceipt>>> committed_receipt(
    const GraphDatabase& database, NodeId interaction, std::string operation_key) {
  // The store handle is copied into the frame: the caller's database may
  // be a temporary.
  return receipt_on(database.store(), interaction, std::move(operation_key));
}

}  // namespace vostrek::graph::completion
