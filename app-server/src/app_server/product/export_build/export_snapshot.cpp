/*
 * Fetches the accepted closures for a thread's interactions in one graph call and looks up whether
 * an interaction's completion run has settled. Both functions let a pure helper decide first
 * whether a read is needed, then turn a failure of any layer into the build error.
 */
#include "app_server/product/export_build/export_snapshot.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/runtime/graph/invocation_inventory.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"

namespace vostrek::app_server::conversation_export_service {

async::Awaitable<ExportBuildResult<SnapshotClosures>> snapshot_closures(
    const runtime::RuntimeClient& runtime, const std::vector<product::Interaction>& interactions) {
  auto roots = snapshot_roots(interactions);
  if (!roots) co_return std::unexpected(ConversationExportBuildError(std::move(roots.error())));
  if (roots->empty()) {
    SnapshotClosures none;
    // One empty slot per interaction, so that a position in closures still matches the same
    // position in interactions.
    none.closures.resize(interactions.size());
    co_return none;
  }
  auto snapshot = co_await runtime::conversation_graph_snapshot_with_inventory(runtime, *roots, false);
  if (!snapshot) co_return std::unexpected(ConversationExportBuildError::from(std::move(snapshot.error())));
  // The roots are needed again here, to match the snapshot to the interactions, so the call above
  // must not consume them.
  auto lined = lined_up_closures(interactions, *roots, std::move(*snapshot));
  if (!lined) co_return std::unexpected(ConversationExportBuildError(std::move(lined.error())));
  co_return std::move(*lined);
}

async::Awaitable<ExportBuildResult<std::optional<std::string>>> settled_attempt_outcome(
    const product::ProductService& service, const product::Interaction& interaction) {
  if (!settled_outcome_needs_execution(interaction)) co_return std::nullopt;
  auto execution = co_await product::completion_execution(service, interaction.id);
  if (!execution) co_return std::unexpected(ConversationExportBuildError(std::move(execution.error())));
  // A missing execution or one in another phase is no error: the caller gets no repaired outcome.
  if (!*execution || (*execution)->phase != storage::CompletionExecutionPhase::settled) co_return std::nullopt;
  co_return std::string(settled_outcome(interaction.completion_status));
}

}  // namespace vostrek::app_server::conversation_export_service
