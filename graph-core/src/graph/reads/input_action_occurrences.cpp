/*
 * Decides whether a destination conversation may use the place where an input action was shown,
 * and whether that question is still open. The presenting interaction's scope is read first,
 * compared with the destination in memory, and only then is the occurrence resolved to its action.
 * The consumer-state path runs that whole resolution before it looks for live answers and bound
 * invokes. Each stage acquires its own connection and does its storage work through
 * async::blocking, so the stages do not share one read snapshot.
 */
#include "graph/reads/input_action_occurrences.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "graph/database.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/store.h"
#include "graph/storage/sqlite/values.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

// NULL keeps the reuse older actions implied.
bool still_callable(const storage::BoundInvokeRow& row) { return row.reusable.value_or(1) != 0 || row.called == 0; }

// A presenting interaction that is missing and one that is forbidden both end in this error, so
// the caller cannot tell the two apart.
GraphError not_accepted() {
  return GraphError::validation("input_occurrence_not_accepted", "attachments[0].presentingInteractionNodeId",
                                "Reopen an action from accepted history.");
}

GraphError not_visible() {
  return GraphError::validation("input_occurrence_not_visible", "attachments[0]",
                                "Remove an occurrence unavailable to this destination graph scope.");
}

// With a destination in project 7 and thread 3, an occurrence from project 7 and thread 9 passes.
// With no project and thread 3, thread 9 is refused, and so is a presenting scope that belongs to
// a project.
bool visible_to(const storage::ReaderScope& presenting, const InputDestination& destination) {
  // A project sees all of its threads; a standalone thread only itself.
  if (destination.project) return presenting.project == destination.project;
  return !presenting.project && presenting.thread == destination.thread;
}

// Coroutines take what they use by value, so the caller's handle may go
// away while they wait.
boost::asio::awaitable<GraphResult<GraphAction>> occurrence_on(storage::SqliteGraphStore store,
                                                               InputDestination destination,
                                                               PresentingInputOccurrence occurrence) {
  // Declared outside the block because it must outlive the first connection, which is released at
  // the closing brace. The coroutine therefore never holds one connection while it waits for
  // another.
  std::optional<storage::ReaderScope> presenting;
  {
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Capturing by reference works here because the coroutine frame keeps these locals alive until
    // the awaited work is done.
    auto scope = co_await async::blocking(store.blocking(), [&] {
      return storage::nodes::interaction_scope(*connection, occurrence.presenting_interaction_node_id);
    });
    if (!scope) {
      // Just these two kinds turn into a validation finding; other errors keep their kind, so a
      // failing store is not reported as bad input.
      const auto kind = scope.error().kind();
      if (kind == GraphError::Kind::not_found || kind == GraphError::Kind::forbidden) {
        co_return std::unexpected(not_accepted());
      }
      co_return std::unexpected(std::move(scope.error()));
    }
    presenting = std::move(*scope);
  }
  // Checked before the occurrence is looked up, so a destination outside the scope learns nothing
  // about the action.
  if (!visible_to(*presenting, destination)) co_return std::unexpected(not_visible());

  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto resolved = co_await async::blocking(store.blocking(), [&] {
    return storage::actions::canonical_input_occurrence(*connection, *presenting, occurrence, false);
  });
  if (!resolved) co_return std::unexpected(reads::first_attachment_error(std::move(resolved.error())));
  co_return std::move(resolved->action);
}

// A live answer settles both flags at once, and the bound invokes are then not read.
GraphResult<InputActionConsumerState> consumer_flags(sqlite::Session& session, GraphAction action,
                                                     const PresentingInputOccurrence& occurrence) {
  auto answered = storage::actions::live_answer_exists(session, occurrence.presenting_interaction_node_id,
                                                       occurrence.presenting_layer_id, occurrence.action_id);
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (*answered) {
    return InputActionConsumerState{.action = std::move(action), .composer_eligible = false, .editable = false};
  }
  auto bound = storage::actions::bound_invokes(session, action.id, action.source_node_id);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // No bound invoke gives true for both flags. One with reusable 0 that was called gives false for
  // both. Adding a second with reusable 0 and called 0 makes it editable, while composer_eligible
  // stays false.
  const bool editable = bound->empty() || std::ranges::any_of(*bound, still_callable);
  return InputActionConsumerState{
      .action = std::move(action), .composer_eligible = bound->empty(), .editable = editable};
}

boost::asio::awaitable<GraphResult<InputActionConsumerState>> consumer_state_on(storage::SqliteGraphStore store,
                                                                                InputDestination destination,
                                                                                PresentingInputOccurrence occurrence) {
  // The occurrence is passed as a copy because consumer_flags needs it again after this await.
  auto action = co_await occurrence_on(store, destination, occurrence);
  if (!action) co_return std::unexpected(std::move(action.error()));
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await async::blocking(store.blocking(),
                                     [&] { return consumer_flags(*connection, std::move(*action), occurrence); });
}

}  // namespace

boost::asio::awaitable<GraphResult<GraphAction>> reads::canonical_input_action_occurrence(
    const GraphDatabase& database, InputDestination destination, PresentingInputOccurrence occurrence) {
  // Not a coroutine itself: the arguments are copied into the frame of occurrence_on during this
  // call, so the returned awaitable keeps no reference to `database`.
  return occurrence_on(database.store(), destination, occurrence);
}

boost::asio::awaitable<GraphResult<InputActionConsumerState>> reads::canonical_input_action_consumer_state(
    const GraphDatabase& database, InputDestination destination, PresentingInputOccurrence occurrence) {
  return consumer_state_on(database.store(), destination, occurrence);
}

GraphError reads::first_attachment_error(GraphError error) {
  // The 0 is the attachment index, which gives the "attachments[0]" prefix.
  return storage::input_children::attachment_error(0, std::move(error));
}

}  // namespace vostrek::graph
