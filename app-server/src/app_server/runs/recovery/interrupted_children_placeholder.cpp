// Stand-ins for the recursive children's half until it lands: nothing to
// reconcile, every refused child settled, no retry task. A child whose
// reconciliation failed is kept for a retry that never runs here.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/records/models.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/recovery/recovery_road.h"
#include "app_server/runs/recovery/recursive_child_settlement.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::runs::recovery {

// Answers with success and a default outcome without reading the store, so launched executions
// keep their rows as they are.
async::Awaitable<std::expected<RestartPassOutcome, StartupReconciliationError>>
reconcile_interrupted_recursive_completion_executions(const storage::sqlite::SqliteProductStore&,
                                                      const runtime::RuntimeClient&) {
  co_return RestartPassOutcome{};
}

// The error is marked as not permanent, so a caller that tells the two apart treats the child as
// unfinished and not as lost.
async::Awaitable<std::expected<void, StartupReconciliationError>> try_end_agent_child(
    const storage::sqlite::SqliteProductStore&, const runtime::RuntimeClient&, const StartupReconciliationError&,
    product::InteractionId child) {
  co_return std::unexpected(
      StartupReconciliationError(false, "recursive child " + child.to_string() + " is not settled here"));
}

// True is the answer that lets a retry loop stop, so no further rounds follow from it.
async::Awaitable<bool> fail_refused_children_graph(const storage::sqlite::SqliteProductStore&,
                                                   const runtime::RuntimeClient&) {
  co_return true;
}

// The store and the client are taken by value and destroyed on return; nothing keeps them alive.
void spawn_refused_children_retry(const boost::asio::any_io_executor&, storage::sqlite::SqliteProductStore,
                                  runtime::RuntimeClient) {}

// The list of children is discarded here, and no record of them is kept in memory.
void spawn_interrupted_children_retry(const boost::asio::any_io_executor&, storage::sqlite::SqliteProductStore,
                                      runtime::RuntimeClient, permissions::PermissionCatalog,
                                      std::vector<product::InteractionId>) {}

// An empty optional is a successful search that found no node, which is not the same as an error.
// located_child_node turns it into a permanent error, while the preparation lookup just stores it.
async::Awaitable<std::expected<std::optional<std::int64_t>, StartupReconciliationError>> locate_agent_child_node(
    const storage::sqlite::SqliteProductStore&, const runtime::RuntimeClient&, product::InteractionId) {
  co_return std::optional<std::int64_t>{};
}

// settle_bound hands this error on unchanged for an agent's child without an output, and its row
// is not altered here.
async::Awaitable<std::expected<void, StartupReconciliationError>> fail_interrupted_recursive_child(
    const storage::sqlite::SqliteProductStore&, const runtime::RuntimeClient&, product::InteractionId child,
    std::int64_t) {
  co_return std::unexpected(
      StartupReconciliationError(false, "recursive child " + child.to_string() + " is not settled here"));
}

// Picks the harness name in a fixed order: the thread's if it is not empty, then the interaction's
// own, then "unknown". A thread with an empty name and an interaction naming "alpha" gives
// "alpha".
async::Awaitable<std::expected<std::string, storage::StorageError>> thread_harness(
    const storage::sqlite::SqliteProductStore& store, const product::Interaction& interaction) {
  auto thread = co_await store.get_thread(interaction.thread_id);
  // A failed read is reported and not papered over with the interaction's name; only a missing
  // thread or an empty name falls through.
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  if (*thread && !(*thread)->harness_configuration_name.empty()) co_return (*thread)->harness_configuration_name;
  co_return interaction.harness_configuration_name.value_or("unknown");
}

}  // namespace vostrek::app_server::runs::recovery
