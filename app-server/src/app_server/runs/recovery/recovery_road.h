#pragma once
// What start-up recovery's two halves call of each other: the settlement
// of one interrupted interaction (interrupted_interaction.cpp) and the
// passes and retry tasks of agents' children (interrupted_children.cpp).
// Each writes its own lines to standard error; none is ever awaited by a
// request.
#include <cstddef>
#include <expected>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/runs/recovery/startup_clock.h"
#include "support/async/awaitable_fwd.h"

namespace boost::asio {
class any_io_executor;
}

namespace vostrek::app_server::product {
struct Interaction;
}
namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}
namespace vostrek::app_server::runtime {
struct RuntimeClient;
}
namespace vostrek::app_server::permissions {
class PermissionCatalog;
}

namespace vostrek::app_server::runs::recovery {

// Settles one interaction the previous process left unfinished, from the
// product store and the graph server; never starts a harness execution and
// writes no line. The error's flag says whether trying later can help.
[[nodiscard]] async::Awaitable<std::expected<void, StartupReconciliationError>> reconcile_interrupted_interaction(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
    const permissions::PermissionCatalog& catalog, const product::Interaction& interaction);

// The restart pass over launched recursive completion executions.
struct RestartPassOutcome {
  std::size_t reconciled = 0;
  // Children whose execution could not be settled now: left untouched,
  // kept out of this start's pass over interrupted interactions, and
  // handed to the interrupted-children retry.
  std::vector<product::InteractionId> kept_for_retry;
};

// Only database and pool failures are errors. One execution's failure that
// a later read may change is logged and its child kept for the retry; one
// no read can change ends the child as try_end_agent_child does.
[[nodiscard]] async::Awaitable<std::expected<RestartPassOutcome, StartupReconciliationError>>
reconcile_interrupted_recursive_completion_executions(const storage::sqlite::SqliteProductStore& store,
                                                      const runtime::RuntimeClient& runtime);

// Ends a child whose reconciliation failed for good: failed in both stores
// or quarantined in the product store. An error means: try again later.
[[nodiscard]] async::Awaitable<std::expected<void, StartupReconciliationError>> try_end_agent_child(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
    const StartupReconciliationError& cause, product::InteractionId child);

// True when every child whose launch the harness refused has its graph
// completion settled and its mark cleared (also when there is none).
[[nodiscard]] async::Awaitable<bool> fail_refused_children_graph(const storage::sqlite::SqliteProductStore& store,
                                                                 const runtime::RuntimeClient& runtime);

// Detached retry tasks; each owns its clones and is never awaited.
void spawn_refused_children_retry(const boost::asio::any_io_executor& executor,
                                  storage::sqlite::SqliteProductStore store, runtime::RuntimeClient runtime);
void spawn_interrupted_children_retry(const boost::asio::any_io_executor& executor,
                                      storage::sqlite::SqliteProductStore store, runtime::RuntimeClient runtime,
                                      permissions::PermissionCatalog catalog,
                                      std::vector<product::InteractionId> children);

}  // namespace vostrek::app_server::runs::recovery
