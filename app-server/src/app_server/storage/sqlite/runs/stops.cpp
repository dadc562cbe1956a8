/*
 * Records a user's stop of a run in SQLite and answers what the stop came to. The functions ending
 * in `_on` do the work on a session they are given, and the awaitable ones hand them to the
 * store's read or write. A stop request tries the queued case first, then the active one, then a
 * run that has already ended, and fails if none fits. The live request it leaves in
 * interaction_stop_requests is what stop_unstarted_run_on later needs to end a submitted run that
 * has no graph node.
 */
#include "app_server/storage/sqlite/runs/stops.h"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::stops {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// An interaction counts as an agent's child in either of two ways: it has a completion execution,
// or it is the result of an invocation with agent_invoked=1. EXISTS yields 0 or 1, so an unknown
// id or an id from another thread reads as "no" and not as an error.
constexpr std::string_view stops_agent_child =
    "SELECT EXISTS(SELECT 1 FROM interactions interaction WHERE interaction.id=?1 AND interaction.thread_id=?2 "
    "AND (EXISTS(SELECT 1 FROM completion_executions execution WHERE execution.interaction_id=interaction.id) "
    "OR EXISTS(SELECT 1 FROM action_invocations invocation "
    "WHERE invocation.result_interaction_id=interaction.id AND invocation.agent_invoked=1)))";

// A queued run of a thread that was not imported, and whether the graph
// server already holds a node for it (its own, or its invocation's
// prepared one).
constexpr std::string_view stops_queued =
    "SELECT (interaction.graph_node_id IS NOT NULL OR EXISTS(SELECT 1 FROM action_invocations invocation "
    "WHERE invocation.result_interaction_id=interaction.id AND invocation.prepared_graph_node_id IS NOT NULL)) "
    "AS has_node FROM interactions interaction JOIN threads thread ON thread.id=interaction.thread_id "
    "WHERE interaction.id=?1 AND interaction.thread_id=?2 AND interaction.completion_status='queued' "
    "AND thread.conversation_import_id IS NULL";

// Repeats the queued and node tests of stops_queued in its own WHERE, so the statement is guarded
// even when run by itself. Its node condition is the exact opposite of the one in
// stops_queued_before_start: a queued run matches one of the two and never both. A change to one
// condition has to be made in the other and in stops_queued.
constexpr RunMoveStatement stops_queued_for_settlement{
    RunMove::stop_queued_for_settlement,
    "UPDATE interactions SET completion_status='submitted',completion_error=NULL "
    "WHERE id=?1 AND completion_status='queued' AND (graph_node_id IS NOT NULL OR EXISTS(SELECT 1 FROM "
    "action_invocations invocation WHERE invocation.result_interaction_id=interactions.id "
    "AND invocation.prepared_graph_node_id IS NOT NULL))"};

// A node prepared for the invocation blocks this move just as the run's own node does. With
// graph_node_id NULL but prepared_graph_node_id set, this changes no row and
// stops_queued_for_settlement applies.
constexpr RunMoveStatement stops_queued_before_start{
    RunMove::stop_queued_before_start,
    "UPDATE interactions SET completion_status='stopped',completion_error=?2 "
    "WHERE id=?1 AND completion_status='queued' AND graph_node_id IS NULL AND NOT EXISTS(SELECT 1 FROM "
    "action_invocations invocation WHERE invocation.result_interaction_id=interactions.id "
    "AND invocation.prepared_graph_node_id IS NOT NULL)"};

// The request must still have a NULL error; one whose error is set does not end the run. The
// request row itself is left in place.
constexpr RunMoveStatement stops_unstarted{RunMove::stop_unstarted_run,
                                           "UPDATE interactions SET completion_status='stopped',completion_error=?2 "
                                           "WHERE id=?1 AND completion_status='submitted' AND graph_node_id IS NULL "
                                           "AND EXISTS(SELECT 1 FROM interaction_stop_requests stop "
                                           "WHERE stop.interaction_id=interactions.id AND stop.error IS NULL)"};

constexpr std::string_view stops_delete_wait = "DELETE FROM run_capacity_waits WHERE interaction_id=?1";

// The upsert lets a second stop of the same run succeed where a plain INSERT would hit the
// existing row. It does not look at the run's status, so it belongs after the move to submitted.
constexpr std::string_view stops_live_request =
    "INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (?1,NULL) "
    "ON CONFLICT(interaction_id) DO UPDATE SET error=NULL";

// The request of an active run that is no child completion.
constexpr std::string_view stops_active_request =
    "INSERT INTO interaction_stop_requests(interaction_id,error) SELECT interaction.id,NULL FROM interactions "
    "interaction JOIN threads thread ON thread.id=interaction.thread_id WHERE interaction.id=?1 "
    "AND interaction.thread_id=?2 AND interaction.completion_status IN ('submitted','running','waiting_for_approval') "
    "AND thread.conversation_import_id IS NULL AND NOT EXISTS(SELECT 1 FROM completion_executions execution "
    "WHERE execution.interaction_id=interaction.id) ON CONFLICT(interaction_id) DO UPDATE SET error=NULL";

// Uses the same thread, import and child conditions as stops_active_request and differs in the
// statuses. Paused, interrupted and not_started are in neither list, so a stop of such a run is
// refused.
constexpr std::string_view stops_already_ended =
    "SELECT EXISTS(SELECT 1 FROM interactions interaction JOIN threads thread ON thread.id=interaction.thread_id "
    "WHERE interaction.id=?1 AND interaction.thread_id=?2 "
    "AND interaction.completion_status IN ('accepted','stopped','failed') AND thread.conversation_import_id IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions execution WHERE execution.interaction_id=interaction.id))";

// Reads the has_node column for fetch_optional_row. SQLite gives the result of the OR as an
// integer, hence the comparison with 0.
struct StopQueuedRow {
  static std::expected<bool, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    auto has_node = row.get<std::int64_t>("has_node");
    if (!has_node) return std::unexpected(std::move(has_node.error()));
    return *has_node != 0;
  }
};

StorageError stops_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// Drops the number of changed rows, so an UPDATE or DELETE that matched nothing counts as success.
// Where that number decides the outcome, the code calls session.execute itself.
Result<void> stops_run(Session& session, std::string_view sql, auto... params) {
  auto done = session.execute(sql, params...);
  if (!done) return std::unexpected(stops_database(std::move(done.error())));
  return {};
}

}  // namespace

Result<bool> is_agent_child_on(Session& session, std::int64_t thread_id, product::InteractionId id) {
  // The SQL takes the interaction as ?1 and the thread as ?2, the reverse of this function's
  // parameters.
  auto child = fetch_scalar<std::int64_t>(session, stops_agent_child, id.value, thread_id);
  if (!child) return std::unexpected(std::move(child.error()));
  return child->value_or(0) != 0;
}

// The lambda captures both ids by value, so it does not depend on the caller's variables. The
// store is taken by reference and has to stay alive until the coroutine has finished.
async::Awaitable<Result<bool>> is_agent_child(const SqliteProductStore& store, std::int64_t thread_id,
                                              product::InteractionId id) {
  auto work = [thread_id, id](Session& session) { return is_agent_child_on(session, thread_id, id); };
  auto reading = store.read<bool>(std::move(work));
  co_return co_await std::move(reading);
}

// Makes up to three writes and has no rollback of its own, so an error in a later step leaves the
// earlier ones to the transaction around it. It does not ask is_agent_child_on; a caller that must
// refuse an agent's child differently has to ask before this.
Result<QueuedStop> request_interaction_stop_on(Session& session, std::int64_t thread_id, product::InteractionId id) {
  auto queued = fetch_optional_row<StopQueuedRow>(session, stops_queued, id.value, thread_id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // Tests whether a row was found, not the value in it: an empty optional means the run is not
  // queued here, while a row holding false means queued without a node. The second dereference
  // below reads that value.
  if (*queued) {
    const bool has_node = **queued;
    if (has_node) {
      if (auto moved = stops_run(session, stops_queued_for_settlement.sql, id.value); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    } else if (auto moved = stops_run(session, stops_queued_before_start.sql, id.value, stopped_before_start_error);
               !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    // Both queued outcomes leave the queue, so the wait row goes in either case. A run with no row
    // in run_capacity_waits deletes nothing, which is fine.
    if (auto deleted = stops_run(session, stops_delete_wait, id.value); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    // A run that is already stopped has no execution left to observe a request, so none is
    // recorded.
    if (!has_node) return QueuedStop::stopped_before_start;
    if (auto recorded = stops_run(session, stops_live_request, id.value); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return QueuedStop::awaiting_settlement;
  }
  auto recorded = session.execute(stops_active_request, id.value, thread_id);
  if (!recorded) return std::unexpected(stops_database(std::move(recorded.error())));
  // One row means the request was inserted or an existing one had its error cleared, so repeating
  // a stop on a running run gives the same answer. Zero means the SELECT found no active run that
  // fits.
  if (*recorded == 1) return QueuedStop::requested;
  // The run may have ended between the caller's read and this write.
  auto ended = fetch_scalar<std::int64_t>(session, stops_already_ended, id.value, thread_id);
  if (!ended) return std::unexpected(std::move(ended.error()));
  // Answers a run that ended a moment earlier like a successful stop, so the user gets no error
  // for losing that race.
  if (ended->value_or(0) != 0) return QueuedStop::requested;
  // Also reached for an unknown id, a wrong thread, an imported thread or a child completion,
  // since both queries above leave these out.
  return std::unexpected(
      StorageError::catalog(product::CatalogError::invalid(no_active_run_code, no_active_run_message)));
}

async::Awaitable<Result<QueuedStop>> request_interaction_stop(const SqliteProductStore& store, std::int64_t thread_id,
                                                              product::InteractionId id) {
  auto work = [thread_id, id](Session& session) { return request_interaction_stop_on(session, thread_id, id); };
  auto writing = store.write<QueuedStop>(std::move(work));
  co_return co_await std::move(writing);
}

// False is an ordinary answer, not a failure: the run has left submitted, has a graph node, or has
// no live request. The guard and the change are one statement, so no earlier read can go stale.
Result<bool> stop_unstarted_run_on(Session& session, product::InteractionId id) {
  auto changed = session.execute(stops_unstarted.sql, id.value, stopped_before_start_error);
  if (!changed) return std::unexpected(stops_database(std::move(changed.error())));
  return *changed == 1;
}

async::Awaitable<Result<bool>> stop_unstarted_run(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](Session& session) { return stop_unstarted_run_on(session, id); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

std::span<const RunMoveStatement> run_move_statements() noexcept {
  // Static, so the returned span stays valid after the return. A new statement that moves a run's
  // status has to be listed here to reach the gathered list, and its change needs a row in the
  // table of moves.
  static constexpr RunMoveStatement statements[] = {stops_queued_for_settlement, stops_queued_before_start,
                                                    stops_unstarted};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::stops
