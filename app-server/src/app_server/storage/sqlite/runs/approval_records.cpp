/*
 * Stores approval requests and their resolutions and moves the owning interaction's
 * completion_status in step with them. A request takes a running interaction to waiting; its
 * resolution, or an abort of pending requests, resumes or ends it. The end of an attempt's native
 * wait then reads the status and error text those moves left behind and derives the attempt's
 * outcome from them, so the error wording is shared state. The `_on` functions work on the
 * caller's session and do not commit or roll back; the awaitable forms run them inside one store
 * write or read.
 */
#include "app_server/storage/sqlite/runs/approval_records.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <utility>

#include "app_server/records/run_status.h"
#include "app_server/storage/sqlite/runs/approvals.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::approval_records {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

StorageError approval_conflict(std::string text) { return StorageError::ApprovalConflict{std::move(text)}; }

constexpr std::string_view approval_thread_of = "SELECT thread_id FROM interactions WHERE id=?1";
constexpr std::string_view approval_status_of = "SELECT completion_status FROM interactions WHERE id=?1";

constexpr std::string_view approval_insert_request =
    "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
    "action_json,scope_keys_json,scope_description,created_at,expires_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

constexpr std::string_view approval_insert_resolution =
    "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,rationale,source_request_id,resolved_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";

// A result of an agent's invocation in a thread that is not archived may
// raise requests after its own run ended.
constexpr std::string_view approval_live_agent_child =
    "SELECT EXISTS(SELECT 1 FROM action_invocations invocation JOIN interactions interaction "
    "ON interaction.id=invocation.result_interaction_id JOIN threads thread ON thread.id=interaction.thread_id "
    "WHERE invocation.result_interaction_id=?1 AND invocation.agent_invoked=1 AND thread.archived_at IS NULL)";

// Does not look at whether the thread is archived, unlike the check made when a request is raised:
// a child whose thread was archived in the meantime still has its requests resolved as a child's.
constexpr std::string_view approval_agent_child =
    "SELECT EXISTS(SELECT 1 FROM action_invocations WHERE result_interaction_id=?1 AND agent_invoked=1)";

// The left join leaves the resolution side NULL for a request nobody has resolved, and only those
// rows are counted: three requests with two resolutions give 1.
constexpr std::string_view approval_unresolved_count =
    "SELECT COUNT(*) FROM approval_requests request LEFT JOIN approval_resolutions resolution "
    "ON resolution.request_id=request.request_id WHERE request.interaction_id=?1 AND resolution.request_id IS NULL";

// The status test in the WHERE makes this a move from running only; on an interaction in another
// status it changes no row, which is not an error.
constexpr RunMoveStatement approval_request_waits{
    RunMove::wait_for_approval,
    "UPDATE interactions SET completion_status='waiting_for_approval' WHERE id=?1 AND completion_status='running'"};

// Checks for unresolved requests within the statement itself, so the resolution must already be
// inserted when this runs; otherwise the request being resolved would still count as open and the
// child would stay waiting.
constexpr RunMoveStatement approval_child_resumes{
    RunMove::resume_after_approval,
    "UPDATE interactions SET completion_status='running' WHERE id=?1 AND completion_status='waiting_for_approval' "
    "AND NOT EXISTS(SELECT 1 FROM approval_requests request LEFT JOIN approval_resolutions resolution "
    "ON resolution.request_id=request.request_id WHERE request.interaction_id=?1 AND resolution.request_id IS NULL)"};

// Carries no test for other open requests; it is run only after approval_unresolved_count has
// returned 0.
constexpr RunMoveStatement approval_decided_resumes{
    RunMove::resume_after_approval,
    "UPDATE interactions SET completion_status='running' WHERE id=?1 AND completion_status='waiting_for_approval'"};

// The cancel and fail moves skip an interaction that has a stop request. This one takes such an
// interaction out of waiting instead, back to running, with its stop request still in place.
constexpr RunMoveStatement approval_stop_resumes{
    RunMove::resume_after_approval,
    "UPDATE interactions SET completion_status='running' WHERE id=?1 AND completion_status='waiting_for_approval' "
    "AND EXISTS(SELECT 1 FROM interaction_stop_requests WHERE interaction_id=?1)"};

// Accepts running as well as waiting, but leaves alone an interaction that has already ended, so
// an earlier final status and its error are not overwritten.
constexpr RunMoveStatement approval_cancel_stops{
    RunMove::stop_on_cancelled_approval,
    "UPDATE interactions SET completion_status='stopped',completion_error=?2 WHERE id=?1 "
    "AND completion_status IN ('running','waiting_for_approval') "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests WHERE interaction_id=?1)"};

// Shared by expiry and abort, which differ only in the error text bound to ?2. The guards are
// those of the cancel move.
constexpr RunMoveStatement approval_end_fails{
    RunMove::fail_on_ended_approval,
    "UPDATE interactions SET completion_status='failed',completion_error=?2 WHERE id=?1 "
    "AND completion_status IN ('running','waiting_for_approval') "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests WHERE interaction_id=?1)"};

// The abort of one interaction's approvals (?1), or of every one (?1 NULL).
// The interaction is taken as a range of ids, one id wide when given, so
// that a run's settlement looks up its own rows through an index instead of
// reading every interaction and request of the database.
constexpr std::string_view approval_abort_requests =
    "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,rationale,source_request_id,resolved_at) "
    "SELECT request.request_id,'aborted','host',NULL,?2,NULL,?3 FROM approval_requests request "
    "WHERE request.interaction_id BETWEEN COALESCE(?1,-9223372036854775807-1) AND COALESCE(?1,9223372036854775807) "
    "AND NOT EXISTS(SELECT 1 FROM approval_resolutions resolution WHERE resolution.request_id=request.request_id)";

// With ?3 true, an interaction that is the result of an authoritative invocation requiring a graph
// lease goes back to 'submitted'; the rest become 'failed'. Both get ?2 as their error. The id
// range works as in the insert above: 42 gives BETWEEN 42 AND 42, NULL gives the whole signed
// 64-bit range. Only waiting interactions match, so a child that raised a request after its run
// ended keeps its status.
constexpr RunMoveStatement approval_abort_moves{
    RunMove::abort_pending_approvals,
    "UPDATE interactions SET completion_error=?2,completion_status=CASE WHEN ?3 AND EXISTS(SELECT 1 FROM "
    "action_invocations WHERE result_interaction_id=interactions.id AND graph_lease_required=1 AND authoritative=1) "
    "THEN 'submitted' ELSE 'failed' END WHERE completion_status='waiting_for_approval' "
    "AND id BETWEEN COALESCE(?1,-9223372036854775807-1) AND COALESCE(?1,9223372036854775807)"};

// Finds a row only while the attempt is running and its wait has not been marked as ended, which
// is what makes a repeated call of end_attempt_native_wait a no-op.
constexpr std::string_view approval_attempt_state =
    "SELECT interaction.completion_status AS completion_status,interaction.completion_error AS completion_error "
    "FROM interaction_attempts attempt JOIN interactions interaction ON interaction.id=attempt.interaction_id "
    "WHERE attempt.id=?1 AND attempt.outcome='running' AND attempt.native_wait_ended_at IS NULL";

constexpr std::string_view approval_attempt_finish =
    "UPDATE interaction_attempts SET finished_at=?2,outcome=?3,failure_category=?4,effect_boundary='unknown' "
    "WHERE id=?1 AND outcome='running'";

// Records the time but leaves the outcome at 'running', so the attempt itself goes on. Once set,
// the time is not replaced by a later call.
constexpr std::string_view approval_attempt_wait_ended =
    "UPDATE interaction_attempts SET native_wait_ended_at=?2 WHERE id=?1 AND outcome='running' "
    "AND native_wait_ended_at IS NULL";

// A plain update: for an interaction without a stop request it matches nothing and no row is
// created.
constexpr std::string_view approval_stop_error =
    "UPDATE interaction_stop_requests SET error=?2 WHERE interaction_id=?1";

// Returns the count from the session's execute, which callers use as the number of rows changed; a
// failing statement becomes a Database error.
Result<std::int64_t> approval_execute(Session& session, std::string_view sql, const auto&... params) {
  auto done = session.execute(sql, params...);
  if (!done) return std::unexpected(StorageError::database(std::move(done.error())));
  return *done;
}

// Keeps two cases apart: a failed read is passed on as an error, while a read that yields no value
// gives `fallback`.
template <class T>
Result<T> approval_scalar(Session& session, std::string_view sql, std::int64_t id, T fallback) {
  auto value = fetch_scalar<T>(session, sql, id);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(std::move(fallback));
}

// An absent decision stays absent, so it is not stored as some text of its own.
std::optional<std::string> approval_decision_text(const std::optional<approval::ApprovalDecision>& decision) {
  if (!decision) return std::nullopt;
  return std::string(approval::wire_name(*decision));
}

// All four ids must agree. A resolution that names the right request but another harness session
// is therefore refused.
bool approval_same_correlation(const approval::ApprovalCorrelation& a, const approval::ApprovalCorrelation& b) {
  return a.thread_id == b.thread_id && a.interaction_id == b.interaction_id &&
         a.complete_call_id == b.complete_call_id && a.harness_session_id == b.harness_session_id;
}

}  // namespace

// Checks the request, stores it and then settles the interaction's status. The row is inserted
// before the status is judged, so a refusal can come after the insert; a caller that gets an error
// must roll back its transaction or the refused request stays stored.
Result<approval::ApprovalReceipt> record_approval_request_on(Session& session,
                                                             const approval::ApprovalRequest& request) {
  if (auto valid = request.validate(); !valid) return std::unexpected(approval_conflict(std::move(valid.error())));
  const std::int64_t interaction = request.correlation.interaction_id;
  auto thread = fetch_scalar<std::int64_t>(session, approval_thread_of, interaction);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // An interaction that does not exist and one that lies in another thread get the same refusal.
  if (!*thread || **thread != request.correlation.thread_id) {
    return std::unexpected(approval_conflict(std::string(uncorrelated_request)));
  }
  auto stored = approvals::fetch_approval(session, request.request_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A repeated request is answered before the status is looked at. A retry therefore succeeds even
  // if the interaction has since moved on, and it returns the stored receipt with any resolution
  // already recorded.
  if (*stored) {
    // The whole request is compared, so the same id with, say, another title or expiry time is a
    // conflict and not a replay.
    if ((*stored)->request != request) {
      return std::unexpected(
          approval_conflict(fmt::format("request ID {} was reused with different content", request.request_id)));
    }
    return std::move(**stored);
  }
  auto action = approvals::json(request.action);
  if (!action) return std::unexpected(std::move(action.error()));
  auto scope_keys = approvals::json(request.scope_keys);
  if (!scope_keys) return std::unexpected(std::move(scope_keys.error()));
  auto inserted = approval_execute(session, approval_insert_request, request.request_id, interaction,
                                   request.correlation.complete_call_id, request.correlation.harness_session_id,
                                   request.title, request.reason, *action, *scope_keys, request.scope_description,
                                   request.created_at, request.expires_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  auto status_text = fetch_scalar<std::string>(session, approval_status_of, interaction);
  if (!status_text) return std::unexpected(std::move(status_text.error()));
  const std::string read = status_text->value_or("");
  const auto status = product::parse_run_status(read);
  const auto refused = [&] {
    return std::unexpected(
        approval_conflict(fmt::format("interaction {} cannot request approval while {}", interaction, read)));
  };
  using product::RunStatus;
  if (status == RunStatus::running) {
    auto moved = approval_execute(session, approval_request_waits.sql, interaction);
    if (!moved) return std::unexpected(std::move(moved.error()));
  } else if (status == RunStatus::failed || status == RunStatus::stopped || status == RunStatus::accepted) {
    // An interaction that has ended, or is only accepted, may still raise a request if it is an
    // agent's child in a thread that is not archived. Its status is left as it is, so resolving
    // the request later has no waiting status to move.
    auto child = approval_scalar<bool>(session, approval_live_agent_child, interaction, false);
    if (!child) return std::unexpected(std::move(child.error()));
    if (!*child) return refused();
  } else if (status != RunStatus::waiting_for_approval) {
    // An interaction already waiting needs no move and passes with a further open request.
    // Whatever is not among the statuses handled above, 'submitted' for example, is refused here.
    return refused();
  }
  return approval::ApprovalReceipt{request, std::nullopt};
}

// Stores the resolution first and moves the interaction afterwards, because the moves and the
// count of open requests must see this request as resolved. As with requests, an error may follow
// the insert, so the caller has to roll back.
Result<approval::ApprovalReceipt> record_approval_resolution_on(Session& session,
                                                                const approval::ApprovalResolution& resolution) {
  if (auto valid = resolution.validate(); !valid) return std::unexpected(approval_conflict(std::move(valid.error())));
  auto stored = approvals::fetch_approval(session, resolution.request_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(
        approval_conflict(fmt::format("resolution references unknown request {}", resolution.request_id)));
  }
  approval::ApprovalReceipt receipt = std::move(**stored);
  if (!approval_same_correlation(receipt.request.correlation, resolution.correlation)) {
    return std::unexpected(
        approval_conflict(fmt::format("resolution correlation differs from request {}", resolution.request_id)));
  }
  // The first resolution is final. The same one again returns the stored receipt without a second
  // insert or status move; one that differs in any compared field is refused.
  if (receipt.resolution) {
    if (*receipt.resolution == resolution) return receipt;
    return std::unexpected(approval_conflict(
        fmt::format("request {} already has a different terminal resolution", resolution.request_id)));
  }
  auto inserted = approval_execute(
      session, approval_insert_resolution, resolution.request_id, std::string(approval::wire_name(resolution.outcome)),
      std::string(approval::wire_name(resolution.actor)), approval_decision_text(resolution.decision),
      resolution.rationale, resolution.source_request_id, resolution.resolved_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  const std::int64_t interaction = receipt.request.correlation.interaction_id;
  auto child = approval_scalar<bool>(session, approval_agent_child, interaction, false);
  if (!child) return std::unexpected(std::move(child.error()));
  // Runs one status move on this interaction. The row count is dropped on purpose of the guards:
  // matching no row means the interaction is not in a status the move applies to, and only a
  // failing statement is an error.
  const auto move = [&](std::string_view sql, const auto&... more) -> Result<void> {
    auto moved = approval_execute(session, sql, interaction, more...);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
  };
  // For an agent's child the outcome plays no part: even a cancelled or expired request does not
  // end it. It resumes once no request of its own is open.
  if (*child) {
    if (auto moved = move(approval_child_resumes.sql); !moved) return std::unexpected(std::move(moved.error()));
  } else {
    using approval::ApprovalOutcome;
    // Starts as success, so a decision that leaves other requests open falls through without a
    // move.
    Result<void> moved;
    switch (resolution.outcome) {
      case ApprovalOutcome::approved:
      case ApprovalOutcome::denied: {
        // A denial resumes the run just as an approval does. With two open requests, approving the
        // first leaves a count of 1 and the interaction waits; denying the second gives 0 and it
        // runs again.
        auto unresolved = approval_scalar<std::int64_t>(session, approval_unresolved_count, interaction, 0);
        if (!unresolved) return std::unexpected(std::move(unresolved.error()));
        if (*unresolved == 0) moved = move(approval_decided_resumes.sql);
        break;
      }
      case ApprovalOutcome::cancelled:
        // Ends the interaction at once, without counting its other open requests; these stay
        // unresolved here.
        moved = move(approval_cancel_stops.sql, std::string_view("Approval request was cancelled."));
        break;
      case ApprovalOutcome::expired:
        // end_attempt_native_wait recognises expiry by the start of this text, "Approval request
        // expired". Reword both together, or the attempt is recorded as execution_failed.
        moved = move(approval_end_fails.sql, std::string_view("Approval request expired at the provider."));
        break;
      case ApprovalOutcome::aborted:
        // The start of this text, "Approval request was aborted", is matched by
        // end_attempt_native_wait in the same way.
        moved = move(approval_end_fails.sql,
                     std::string_view("Approval request was aborted because its harness session ended."));
        break;
    }
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Runs after every outcome. It has an effect only if a stop was requested and the interaction
    // is still waiting, even when other requests remain open.
    if (auto back = move(approval_stop_resumes.sql); !back) return std::unexpected(std::move(back.error()));
  }
  receipt.resolution = resolution;
  return receipt;
}

// Resolves open requests as aborted by the host and then moves the waiting interactions.
// `rationale` is stored both on each resolution and as the interaction's error, so its opening
// words also decide the category end_attempt_native_wait picks. Without an interaction it covers
// all of them.
Result<std::uint64_t> abort_pending_approvals_on(Session& session, std::optional<product::InteractionId> interaction,
                                                 std::string_view rationale, bool restart_recovery,
                                                 std::string_view now) {
  std::optional<std::int64_t> id;
  if (interaction) id = interaction->value;
  auto aborted = approval_execute(session, approval_abort_requests, id, rationale, now);
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  auto moved = approval_execute(session, approval_abort_moves.sql, id, rationale, restart_recovery);
  if (!moved) return std::unexpected(std::move(moved.error()));
  // Counts the requests aborted, not the interactions moved: one interaction with three open
  // requests gives 3.
  return static_cast<std::uint64_t>(*aborted);
}

boost::asio::awaitable<Result<approval::ApprovalReceipt>> record_approval_request(const SqliteProductStore& store,
                                                                                  approval::ApprovalRequest request) {
  // Captures by reference are sound because `request` is a by-value parameter kept in the
  // coroutine's frame, and the write is awaited before that frame ends. The store is a reference
  // and must outlive the call.
  auto work = [&](Session& tx) { return record_approval_request_on(tx, request); };
  auto recorded = co_await store.write<approval::ApprovalReceipt>(work);
  co_return recorded;
}

boost::asio::awaitable<Result<approval::ApprovalReceipt>> record_approval_resolution(
    const SqliteProductStore& store, approval::ApprovalResolution resolution) {
  auto work = [&](Session& tx) { return record_approval_resolution_on(tx, resolution); };
  auto recorded = co_await store.write<approval::ApprovalReceipt>(work);
  co_return recorded;
}

boost::asio::awaitable<Result<std::uint64_t>> abort_pending_approvals(const SqliteProductStore& store,
                                                                      std::optional<product::InteractionId> interaction,
                                                                      std::string rationale, bool restart_recovery,
                                                                      std::string now) {
  // `rationale` and `now` are owned strings here and are handed on as views, which stay valid
  // while the write is awaited.
  auto work = [&](Session& tx) {
    return abort_pending_approvals_on(tx, interaction, rationale, restart_recovery, now);
  };
  auto aborted = co_await store.write<std::uint64_t>(work);
  co_return aborted;
}

boost::asio::awaitable<Result<std::optional<approval::ApprovalReceipt>>> get_approval(const SqliteProductStore& store,
                                                                                      std::string request_id) {
  auto work = [&](Session& tx) { return approvals::fetch_approval(tx, request_id); };
  auto found = co_await store.read<std::optional<approval::ApprovalReceipt>>(work);
  co_return found;
}

// Called with the attempt's id when its native wait is over; the result is true only if this call
// changed the attempt. The interaction's status must already hold the effect of the resolution or
// abort, since the outcome is derived from it.
boost::asio::awaitable<Result<bool>> end_attempt_native_wait(const SqliteProductStore& store, std::int64_t attempt_id,
                                                             std::string now) {
  auto work = [&](Session& tx) -> Result<bool> {
    auto statement = tx.query(approval_attempt_state, attempt_id);
    if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    // No such attempt, one that has already finished, or one whose wait was already ended: nothing
    // is written.
    if (!*row) return false;
    std::string status;
    std::optional<std::string> error;
    Columns columns(**row);
    if (!columns.read("completion_status", status) || !columns.read("completion_error", error)) {
      return std::unexpected(std::move(columns).error());
    }
    // An error that begins with the quarantine prefix keeps the attempt open: even with a failed
    // or stopped interaction, only the end of the wait is recorded below.
    const bool pending = error && error->starts_with(product::quarantine_prefix);
    Result<std::int64_t> changed = 0;
    if (status == product::run_status_text(product::RunStatus::failed) && !pending) {
      // A failure may carry no text; it is an execution failure like any other.
      std::string_view category = "execution_failed";
      // The category comes from the error's opening words: "Approval request expired at the
      // provider." gives approval_expired, while an abort whose rationale is worded differently
      // stays execution_failed.
      if (error && error->starts_with("Approval request expired")) {
        category = "approval_expired";
      } else if (error && error->starts_with("Approval request was aborted")) {
        category = "approval_aborted";
      }
      changed = approval_execute(tx, approval_attempt_finish, attempt_id, now,
                                 product::attempt_outcome::execution_failed, category);
    } else if (status == product::run_status_text(product::RunStatus::stopped) && !pending) {
      changed = approval_execute(tx, approval_attempt_finish, attempt_id, now, product::attempt_outcome::cancelled,
                                 std::string_view("approval_cancelled"));
    } else {
      // Covers an interaction that goes on, such as one set back to running by an approval, as
      // well as the quarantined ones. The attempt keeps its running outcome and can be finished
      // later.
      changed = approval_execute(tx, approval_attempt_wait_ended, attempt_id, now);
    }
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The updates select by attempt id and repeat the test for a running outcome, so a count of 0
    // means there was nothing left to end.
    return *changed == 1;
  };
  auto ended = co_await store.write<bool>(work);
  co_return ended;
}

// Succeeds even if the interaction has no stop request, as the number of rows changed is not
// examined.
boost::asio::awaitable<Result<void>> record_stop_error(const SqliteProductStore& store,
                                                       product::InteractionId interaction, std::string error) {
  auto work = [&](Session& tx) -> Result<void> {
    auto done = approval_execute(tx, approval_stop_error, interaction.value, error);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };
  auto recorded = co_await store.write<void>(work);
  co_return recorded;
}

// Lists the status moves defined above, each paired with its SQL; a new RunMoveStatement has to be
// added here to be seen by callers. The array is static, so the returned span stays valid after
// the call.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {
      approval_request_waits, approval_child_resumes, approval_decided_resumes, approval_stop_resumes,
      approval_cancel_stops,  approval_end_fails,     approval_abort_moves};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::approval_records
