/*
 * Moves the interactions, attempts and invocations that a stopped process left unsettled into
 * statuses the next start can work with, by guarded SQL updates. Each `_on` function runs its
 * statements on the caller's session and hands database failures back as StorageError, while the
 * store forms wrap the same work in a lambda for the store's read or write. The moves depend on
 * one another through the rows: the agent mark steers the invocation recovery, and a quarantine
 * decides which attempts the ordinary recovery leaves running. The status-changing statements are
 * also published as a list that pairs each with its RunMove.
 */
#include "app_server/storage/sqlite/runs/interrupted_work.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::interrupted_work {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// The text begins with a space because it is joined straight onto the latest-attempt join, and its
// alias i has to be the one the joined pieces give to interactions. The bound ?1 is exclusive.
// 'queued' is not in the list, although the invocation recovery does move results in that status.
constexpr std::string_view interrupted_condition =
    " WHERE i.completion_status IN ('not_started','running','submitted','waiting_for_approval','interrupted') "
    "AND i.id>?1 ORDER BY i.id ASC";

constexpr std::string_view interrupted_query =
    interactions::detail::JoinedSql<interactions::interaction_columns, interactions::interactions_from,
                                    interactions::interaction_latest_attempt_join, interrupted_condition>::value;

// Times are decimal milliseconds compared as integers.
constexpr std::string_view mark_children_sql =
    "UPDATE action_invocations SET agent_invoked=1 "
    "WHERE agent_invoked=0 AND authoritative=1 AND graph_lease_required=1 "
    "AND EXISTS(SELECT 1 FROM interactions result WHERE result.id=action_invocations.result_interaction_id "
    "AND result.completion_status IN ('not_started','submitted','running','waiting_for_approval')) "
    "AND (EXISTS(SELECT 1 FROM interactions source WHERE source.id=action_invocations.source_interaction_id "
    "AND source.completion_status<>'accepted') "
    "OR EXISTS(SELECT 1 FROM completion_executions settled "
    "WHERE settled.interaction_id=action_invocations.source_interaction_id AND settled.phase='settled' "
    "AND CAST(settled.updated_at AS INTEGER)>CAST(action_invocations.created_at AS INTEGER)) "
    "OR (EXISTS(SELECT 1 FROM interaction_attempts accepted "
    "WHERE accepted.interaction_id=action_invocations.source_interaction_id AND accepted.outcome='accepted' "
    "AND accepted.finished_at IS NOT NULL "
    "AND CAST(accepted.finished_at AS INTEGER)>CAST(action_invocations.created_at AS INTEGER)) "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions any_execution "
    "WHERE any_execution.interaction_id=action_invocations.source_interaction_id)))";

// The status and the error are chosen by two orders that differ in their
// first two entries: an unprepared keyed agent's child becomes unsent with
// the delegated text. The recoverable-preparation condition is written out
// in both. ?1 invocation, ?2 resume, ?3 delegated, ?4 legacy.
constexpr RunMoveStatement recover_invocations{
    RunMove::recover_interrupted_action_invocations,
    "UPDATE interactions SET (completion_status,completion_error)=(SELECT "
    "CASE WHEN inv.prepared_graph_node_id IS NULL AND inv.invocation_key<>'legacy' THEN 'not_started' "
    "WHEN inv.graph_lease_required=1 AND inv.agent_invoked=1 THEN 'submitted' "
    "WHEN inv.graph_lease_required=1 AND "
    "(interactions.graph_node_id IS NULL AND inv.agent_invoked=0 AND inv.invocation_key<>'legacy' "
    "AND interactions.completion_status IN ('not_started','submitted') "
    "AND EXISTS(SELECT 1 FROM invocation_input_submission_receipts receipt "
    "WHERE receipt.result_interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions execution WHERE execution.interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_attempts attempt WHERE attempt.interaction_id=interactions.id "
    "AND (attempt.outcome<>'model_failed' OR attempt.effect_boundary<>'none'))) "
    "THEN 'submitted' "
    "WHEN inv.graph_lease_required=1 THEN 'interrupted' ELSE 'failed' END,"
    "CASE WHEN inv.graph_lease_required=1 AND inv.agent_invoked=1 THEN ?3 "
    "WHEN inv.prepared_graph_node_id IS NULL AND inv.invocation_key<>'legacy' THEN ?1 "
    "WHEN inv.graph_lease_required=1 AND "
    "(interactions.graph_node_id IS NULL AND inv.agent_invoked=0 AND inv.invocation_key<>'legacy' "
    "AND interactions.completion_status IN ('not_started','submitted') "
    "AND EXISTS(SELECT 1 FROM invocation_input_submission_receipts receipt "
    "WHERE receipt.result_interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions execution WHERE execution.interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_attempts attempt WHERE attempt.interaction_id=interactions.id "
    "AND (attempt.outcome<>'model_failed' OR attempt.effect_boundary<>'none'))) "
    "THEN ?1 "
    "WHEN inv.graph_lease_required=1 THEN ?2 ELSE ?4 END "
    "FROM action_invocations inv WHERE inv.result_interaction_id=interactions.id AND inv.authoritative=1) "
    "WHERE completion_status IN ('not_started','queued','running','submitted') "
    "AND EXISTS(SELECT 1 FROM action_invocations inv WHERE inv.result_interaction_id=interactions.id "
    "AND inv.authoritative=1)"};

// ?1 is the finish time and ?2 the quarantine prefix. A quarantined message is recognised by
// 'failed', an error whose first length(?2) characters equal the prefix, and a submitted input
// still open. All three must hold, so a NULL error or another prefix gets the attempt closed. The
// quarantine therefore has to be written before this runs; afterwards the attempt is already
// 'execution_failed'.
constexpr std::string_view close_running_attempts_sql =
    "UPDATE interaction_attempts SET finished_at=?1,outcome='execution_failed',"
    "failure_category='application_restart',effect_boundary='unknown' "
    "WHERE outcome='running' "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions settled "
    "WHERE settled.interaction_id=interaction_attempts.interaction_id AND settled.phase='settled') "
    "AND NOT EXISTS(SELECT 1 FROM interactions quarantined WHERE quarantined.id=interaction_attempts.interaction_id "
    "AND quarantined.completion_status='failed' "
    "AND substr(quarantined.completion_error,1,length(?2))=?2 "
    "AND EXISTS(SELECT 1 FROM interaction_submitted_input_attempts open "
    "WHERE open.interaction_id=quarantined.id AND open.state NOT IN ('accepted','failed','stopped')))";

// Meant to run after close_running_attempts_sql: the unsettled attempts still 'running' by then
// are those of quarantined messages with open inputs. Run first, it would also stamp the attempts
// about to be closed. The IS NULL test keeps the time of the first start when a later one runs it
// again.
constexpr std::string_view end_native_waits_sql =
    "UPDATE interaction_attempts SET native_wait_ended_at=?1 "
    "WHERE outcome='running' AND native_wait_ended_at IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM completion_executions settled "
    "WHERE settled.interaction_id=interaction_attempts.interaction_id AND settled.phase='settled')";

// Stricter than fail_ordinary on purpose of the row sets: here an invocation of either kind,
// authoritative or not, and a submitted input in whatever state keep the row out. Such rows fall
// through to fail_ordinary if they are 'running' or 'submitted'. One in 'waiting_for_approval'
// that is excluded here stays as it is, since fail_ordinary does not take that status.
constexpr RunMoveStatement interrupt_ordinary{
    RunMove::recover_interrupted_interactions,
    "UPDATE interactions SET completion_status='interrupted',completion_error=?1 "
    "WHERE completion_status IN ('running','submitted','waiting_for_approval') "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations inv WHERE inv.result_interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_submitted_input_attempts open "
    "WHERE open.interaction_id=interactions.id) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=interactions.id) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

// ?2: 1 with a runtime client, which can still recover a run that has an
// input identity.
constexpr RunMoveStatement fail_ordinary{
    RunMove::fail_interrupted_interactions,
    "UPDATE interactions SET completion_status='failed',completion_error=?1 "
    "WHERE completion_status IN ('running','submitted') "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations inv WHERE inv.result_interaction_id=interactions.id "
    "AND inv.authoritative=1) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL) "
    "AND (?2=0 OR input_identity IS NULL)"};

// ?1 is the id, ?2 the fallback harness name, ?3 the error. The message must still be unsettled,
// so this has to come before fail_ordinary, which may move the same row to 'failed' and leave
// nothing to match. In the other direction the 'failed' written here keeps fail_ordinary from
// replacing the error.
constexpr RunMoveStatement quarantine_submitted_input{
    RunMove::quarantine_interrupted_submitted_input,
    "UPDATE interactions SET completion_status='failed',"
    "harness_configuration_name=COALESCE(harness_configuration_name,?2),completion_error=?3 "
    "WHERE id=?1 AND completion_status IN ('not_started','running','submitted','waiting_for_approval') "
    "AND EXISTS(SELECT 1 FROM interaction_submitted_input_attempts open WHERE open.interaction_id=interactions.id "
    "AND open.state NOT IN ('accepted','failed','stopped')) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

// DISTINCT matters because one child can have several open requests: two unresolved requests on
// one interaction with one execution would otherwise give the same pair twice. The inner join
// drops interactions without an execution row, as they have no graph completion to name. Requests
// count only while they have no resolution row, so the list has to be read before they are
// resolved.
constexpr std::string_view approval_blocked_sql =
    "SELECT DISTINCT blocked.thread_id AS thread_id,execution.graph_completion_id AS graph_completion_id "
    "FROM approval_requests request "
    "JOIN interactions blocked ON blocked.id=request.interaction_id "
    "JOIN completion_executions execution ON execution.interaction_id=blocked.id "
    "WHERE NOT EXISTS(SELECT 1 FROM approval_resolutions resolution "
    "WHERE resolution.request_id=request.request_id) "
    "AND EXISTS(SELECT 1 FROM action_invocations inv WHERE inv.result_interaction_id=blocked.id "
    "AND inv.agent_invoked=1) "
    "ORDER BY execution.graph_completion_id ASC";

// 'interrupted' is accepted, so a message that an earlier recovery step interrupted can still be
// stopped. 'not_started' and 'queued' are not, and neither are settled statuses, so a repeated
// call changes no row.
constexpr RunMoveStatement restart_stopped{
    RunMove::finish_restart_stopped,
    "UPDATE interactions SET completion_status='stopped',completion_error=?2 "
    "WHERE id=?1 AND completion_status IN ('submitted','running','waiting_for_approval','interrupted')"};

// ?1 is the interaction and ?2 the finish time. Attempts that already have another outcome keep
// it, including those the ordinary recovery closed as 'execution_failed'.
constexpr std::string_view cancel_running_attempts_sql =
    "UPDATE interaction_attempts SET outcome='cancelled',finished_at=?2,failure_category='cancelled_by_user',"
    "effect_boundary='unknown' WHERE interaction_id=?1 AND outcome='running'";

// Row adapter for fetch_rows. The names read here must match the AS aliases in
// approval_blocked_sql. Both columns are read before finish is entered, because they are its
// argument, and finish is what turns the reading into a value or an error.
struct BlockedRow {
  static std::expected<ApprovalBlockedCompletion, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    ColumnReader columns(row);
    return columns.finish(ApprovalBlockedCompletion{columns.get<std::int64_t>("thread_id"),
                                                    columns.get<std::int64_t>("graph_completion_id")});
  }
};

StorageError database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

}  // namespace

// The exclusive lower bound 0 lists every matching interaction with a positive id. Nothing is
// changed, so the caller can inspect the rows before deciding on moves.
Result<std::vector<product::Interaction>> interrupted_interactions_on(Session& session) {
  return interactions::query_interactions(session, interrupted_query, 0);
}

// The coroutine keeps only a reference to the store, so the store must outlive the awaitable. This
// holds for the other store forms as well.
async::Awaitable<Result<std::vector<product::Interaction>>> interrupted_interactions(const SqliteProductStore& store) {
  auto work = [](Session& session) { return interrupted_interactions_on(session); };
  auto reading = store.read<std::vector<product::Interaction>>(std::move(work));
  co_return co_await std::move(reading);
}

// Has to run before the invocation recovery, which reads agent_invoked to choose 'submitted' and
// the delegated text. That recovery may also move a result to 'interrupted' or 'failed', and the
// mark no longer matches those statuses. Rows already marked are skipped, so a repeat counts only
// new ones.
Result<std::int64_t> mark_agent_children_on(Session& session) {
  // The casts in the statement matter: as text '999' sorts after '1000', but as integers 999>1000
  // is false. With an accepted source that settled at 2000, an invocation created at 1500 is
  // marked and one created at 2000 is not, as equal times do not count. The attempt times are
  // consulted only when the source has no execution row at all.
  auto marked = session.execute(mark_children_sql);
  if (!marked) return std::unexpected(database(std::move(marked.error())));
  return *marked;
}

async::Awaitable<Result<std::int64_t>> mark_agent_children(const SqliteProductStore& store) {
  auto work = [](Session& session) { return mark_agent_children_on(session); };
  auto writing = store.write<std::int64_t>(std::move(work));
  co_return co_await std::move(writing);
}

// The CASE branches see the status from before the update. Take a prepared, keyed, leased
// invocation that no agent started, with a submission receipt and no stop, execution or attempt:
// its result goes from 'not_started' to 'submitted', but from 'running' to 'interrupted'. A
// prepared one without a lease ends 'failed'. Results in 'waiting_for_approval' are not touched
// here.
Result<std::int64_t> recover_interrupted_action_invocations_on(Session& session, const InvocationRecoveryTexts& texts) {
  // The four texts bind by position to ?1 to ?4, and being all strings, a swapped pair would still
  // compile. The EXISTS at the end of the statement is needed too: without it, a row with no
  // authoritative invocation would get NULL for both status and error, because the subquery would
  // return no row.
  auto changed =
      session.execute(recover_invocations.sql, texts.invocation, texts.resume, texts.delegated, texts.legacy);
  if (!changed) return std::unexpected(database(std::move(changed.error())));
  return *changed;
}

// The texts are taken by value so that they live in the coroutine frame; the lambda refers to them
// there while the write is awaited.
async::Awaitable<Result<std::int64_t>> recover_interrupted_action_invocations(const SqliteProductStore& store,
                                                                              InvocationRecoveryTexts texts) {
  auto work = [&texts](Session& session) { return recover_interrupted_action_invocations_on(session, texts); };
  auto writing = store.write<std::int64_t>(std::move(work));
  co_return co_await std::move(writing);
}

// The order of the four statements is part of the result. A failure returns at once with the
// earlier updates still applied on the session, so the caller owns the rollback.
Result<std::int64_t> recover_interrupted_interactions_on(Session& session, const OrdinaryRecovery& recovery) {
  auto closed = session.execute(close_running_attempts_sql, recovery.now, product::quarantine_prefix);
  if (!closed) return std::unexpected(database(std::move(closed.error())));
  auto ended = session.execute(end_native_waits_sql, recovery.now);
  if (!ended) return std::unexpected(database(std::move(ended.error())));
  // Must precede the failing statement, since both match 'running' and 'submitted'. A row moved to
  // 'interrupted' here is out of reach of the next one; in the reverse order, plain resumable runs
  // would end 'failed'.
  auto interrupted = session.execute(interrupt_ordinary.sql, recovery.resume);
  if (!interrupted) return std::unexpected(database(std::move(interrupted.error())));
  // The flag binds as 1 or 0. For a 'running' message kept out above by a submitted input, 0 fails
  // it whatever its input identity; 1 fails it only if the identity is NULL and otherwise leaves
  // it 'running'.
  auto failed =
      session.execute(fail_ordinary.sql, recovery.follow_up, static_cast<std::int64_t>(recovery.with_runtime ? 1 : 0));
  if (!failed) return std::unexpected(database(std::move(failed.error())));
  // No interaction is counted twice, because 'interrupted' is not a status the failing statement
  // accepts. Closed attempts and ended waits are not in the sum.
  return *interrupted + *failed;
}

async::Awaitable<Result<std::int64_t>> recover_interrupted_interactions(const SqliteProductStore& store,
                                                                        OrdinaryRecovery recovery) {
  auto work = [&recovery](Session& session) { return recover_interrupted_interactions_on(session, recovery); };
  auto writing = store.write<std::int64_t>(std::move(work));
  co_return co_await std::move(writing);
}

// The error should begin with product::quarantine_prefix: the ordinary recovery knows a
// quarantined message by that prefix and would otherwise close its running attempts.
Result<bool> quarantine_interrupted_submitted_input_on(Session& session, product::InteractionId id,
                                                       std::string_view harness_configuration_name,
                                                       std::string_view error) {
  auto changed = session.execute(quarantine_submitted_input.sql, id.value, harness_configuration_name, error);
  if (!changed) return std::unexpected(database(std::move(changed.error())));
  // False covers an unknown id, a settled message, an imported thread and a message without open
  // submitted input alike; the caller cannot tell them apart.
  return *changed == 1;
}

async::Awaitable<Result<bool>> quarantine_interrupted_submitted_input(const SqliteProductStore& store,
                                                                      product::InteractionId id,
                                                                      std::string harness_configuration_name,
                                                                      std::string error) {
  // The captured references point at the by-value parameters in the coroutine frame, which stays
  // alive until the write has finished.
  auto work = [&](Session& session) {
    return quarantine_interrupted_submitted_input_on(session, id, harness_configuration_name, error);
  };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

Result<std::vector<ApprovalBlockedCompletion>> approval_blocked_completions_on(Session& session) {
  return fetch_rows<BlockedRow>(session, approval_blocked_sql);
}

async::Awaitable<Result<std::vector<ApprovalBlockedCompletion>>> approval_blocked_completions(
    const SqliteProductStore& store) {
  auto work = [](Session& session) { return approval_blocked_completions_on(session); };
  auto reading = store.read<std::vector<ApprovalBlockedCompletion>>(std::move(work));
  co_return co_await std::move(reading);
}

async::Awaitable<Result<std::uint64_t>> abort_pending_approvals_with_restart_recovery(const SqliteProductStore& store,
                                                                                      std::string rationale,
                                                                                      std::string now) {
  // The nullopt leaves the abort without a narrowing target, and the literal true asks for the
  // restart treatment of the waiting interactions. Both strings are handed over, so neither may be
  // used after this call.
  auto aborting =
      approval_records::abort_pending_approvals(store, std::nullopt, std::move(rationale), true, std::move(now));
  co_return co_await std::move(aborting);
}

// Changes the message first and uses the row count as the gate for its attempts. It has to come
// before a recovery that may fail the message: once it is 'failed', this returns false and the
// stop is not recorded.
Result<bool> finish_restart_stopped_on(Session& session, product::InteractionId id, std::string_view now) {
  auto stopped = session.execute(restart_stopped.sql, id.value, interaction_moves::stopped_interaction_error);
  if (!stopped) return std::unexpected(database(std::move(stopped.error())));
  // For example, an 'accepted' message matches no row, so the function leaves before touching its
  // attempts.
  if (*stopped != 1) return false;
  // The number of attempts is ignored: a stopped message with none running is still a success. If
  // this update fails, the status change above is already on the session and is the caller's to
  // roll back.
  auto cancelled = session.execute(cancel_running_attempts_sql, id.value, now);
  if (!cancelled) return std::unexpected(database(std::move(cancelled.error())));
  return true;
}

async::Awaitable<Result<bool>> finish_restart_stopped(const SqliteProductStore& store, product::InteractionId id,
                                                      std::string now) {
  auto work = [&](Session& session) { return finish_restart_stopped_on(session, id, now); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

// The array is static, so the span stays valid after the return. It is filled by hand: a new
// RunMoveStatement above is not seen through this span until it is added. The agent mark and the
// attempt updates are plain SQL without a RunMove and are not listed.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {recover_invocations, interrupt_ordinary, fail_ordinary,
                                                    quarantine_submitted_input, restart_stopped};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::interrupted_work
