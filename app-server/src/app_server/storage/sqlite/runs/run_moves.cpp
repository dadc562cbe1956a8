/*
 * Holds the table of allowed run-status changes, answers questions about it, and turns stored
 * status text into a status. The tables are compile-time constants, so the lookups share no
 * mutable state and need no call order. No lookup here writes to the database or stops a
 * disallowed change; the guard that acts on a stored row is the WHERE clause of each module's SQL.
 * A row read goes from the column's text through one parser, so unknown text becomes an error and
 * not a default status. The gathered statements pair each UPDATE with its move, which lets a
 * caller compare what the SQL does with the rows.
 */
#include "app_server/storage/sqlite/runs/run_moves.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite {

namespace {

namespace move_table {
using enum product::RunStatus;
using enum RunMove;

// Each move's name, in the order of the moves.
constexpr std::pair<RunMove, std::string_view> names[] = {
    {claim_interaction_preparing, "claim_interaction_preparing"},
    {claim_interaction_retry, "claim_interaction_retry"},
    {bind_prepared_interaction, "bind_prepared_interaction"},
    {fail_interaction_completion, "fail_interaction_completion"},
    {fail_interrupted_submitted_input, "fail_interrupted_submitted_input"},
    {fail_stale_returned_messages, "fail_stale_returned_messages"},
    {fail_unlaunched_recursive_child, "fail_unlaunched_recursive_child"},
    {interrupt_unidentified_message, "interrupt_unidentified_message"},
    {interrupt_identified_interaction, "interrupt_identified_interaction"},
    {recover_interaction_accepted, "recover_interaction_accepted"},
    {publish_personal_presentation_version, "publish_personal_presentation_version"},
    {restart_failed_invocation_result, "restart_failed_invocation_result"},
    {retire_harness_configuration, "retire_harness_configuration"},
    {queue_for_capacity, "queue_for_capacity"},
    {claim_capacity_run, "claim_capacity_run"},
    {pause_queued_runs, "pause_queued_runs"},
    {claim_interaction_running, "claim_interaction_running"},
    {preserve_failed_activation, "preserve_failed_activation"},
    {rebind_message_receipts, "rebind_message_receipts"},
    {finish_interaction_stopped, "finish_interaction_stopped"},
    {stop_unstarted_run, "stop_unstarted_run"},
    {accept_interaction_completion, "accept_interaction_completion"},
    {return_pre_execution_failure_to_unsent, "return_pre_execution_failure_to_unsent"},
    {fail_pre_execution_model_failure, "fail_pre_execution_model_failure"},
    {return_interaction_to_unsent, "return_interaction_to_unsent"},
    {return_model_failure_to_unsent, "return_model_failure_to_unsent"},
    {fail_interaction_completion_with_attempt, "fail_interaction_completion_with_attempt"},
    {accept_interaction_completion_with_attempt, "accept_interaction_completion_with_attempt"},
    {wait_for_approval, "wait_for_approval"},
    {resume_after_approval, "resume_after_approval"},
    {stop_on_cancelled_approval, "stop_on_cancelled_approval"},
    {fail_on_ended_approval, "fail_on_ended_approval"},
    {abort_pending_approvals, "abort_pending_approvals"},
    {accept_recursive_child, "accept_recursive_child"},
    {fail_recursive_child, "fail_recursive_child"},
    {resume_unanswerable_child, "resume_unanswerable_child"},
    {queue_for_node, "queue_for_node"},
    {claim_node_run, "claim_node_run"},
    {reject_user_invocation_preparation, "reject_user_invocation_preparation"},
    {accept_child_on_restart, "accept_child_on_restart"},
    {fail_child_on_restart, "fail_child_on_restart"},
    {claim_restart_run, "claim_restart_run"},
    {restore_restart_run, "restore_restart_run"},
    {discard_restart_run, "discard_restart_run"},
    {discard_prepared_restart_run, "discard_prepared_restart_run"},
    {mark_restart_discarded, "mark_restart_discarded"},
    {stop_queued_for_settlement, "stop_queued_for_settlement"},
    {stop_queued_before_start, "stop_queued_before_start"},
    {finalize_quarantined_submitted_input_failure, "finalize_quarantined_submitted_input_failure"},
    {mark_legacy_invocation_unresolved, "mark_legacy_invocation_unresolved"},
    {recover_interrupted_action_invocations, "recover_interrupted_action_invocations"},
    {recover_interrupted_interactions, "recover_interrupted_interactions"},
    {fail_interrupted_interactions, "fail_interrupted_interactions"},
    {quarantine_interrupted_submitted_input, "quarantine_interrupted_submitted_input"},
    {finish_restart_stopped, "finish_restart_stopped"},
};

// Compares each entry's enumerator value with its index. The enumerators carry no explicit values
// and so count up from 0: claim_interaction_preparing must be entry 0 and queue_for_capacity entry
// 13. Two swapped entries, or one left out in the middle, give a mismatch at the first wrong
// place.
constexpr bool names_in_order() {
  for (std::size_t at = 0; at < std::size(names); ++at) {
    if (static_cast<std::size_t>(names[at].first) != at) return false;
  }
  return true;
}
// run_move_name indexes the array directly and relies on this check. A new move goes into the enum
// and into the names at the same place; an enumerator added last without a name still passes here,
// because only the entries present are compared, and its name then reads as empty.
static_assert(names_in_order(), "a move's name stands at the move's place");

// Each row reads as move, statuses it may leave, status it reaches. A move needs several rows when
// the target depends on the start: retire_harness_configuration takes running to submitted but
// leaves queued as queued, which a single row cannot express. Rows that share a start, such as the
// two of abort_pending_approvals, are alternatives. The conditions told in the comments between
// the rows are not part of RunMoveRule, so a lookup in this table cannot check them; they have to
// stand in the statement that makes the move.
constexpr RunMoveRule rows[] = {
    {claim_interaction_preparing, {not_started}, submitted},
    {claim_interaction_retry, {not_started}, submitted},
    {bind_prepared_interaction, {submitted}, submitted},
    {fail_interaction_completion, {not_started, submitted, running, waiting_for_approval, interrupted}, failed},
    {fail_interrupted_submitted_input, {not_started, submitted, running, waiting_for_approval}, failed},
    {fail_stale_returned_messages, {not_started}, failed},
    // running and waiting_for_approval only for the start-up's recovery.
    {fail_unlaunched_recursive_child, {not_started, submitted, running, waiting_for_approval}, failed},
    {interrupt_unidentified_message, {submitted, running, waiting_for_approval}, interrupted},
    {interrupt_identified_interaction, {not_started, submitted, running, waiting_for_approval}, interrupted},
    // failed only when quarantined (its error begins "Canonical
    // reconciliation pending:").
    {recover_interaction_accepted,
     {not_started, submitted, running, waiting_for_approval, interrupted, failed},
     accepted},
    {publish_personal_presentation_version, {profile_pending}, accepted},
    {restart_failed_invocation_result, {failed}, not_started},
    {retire_harness_configuration, {not_started, submitted, running, waiting_for_approval}, submitted},
    {retire_harness_configuration, {queued}, queued},
    {retire_harness_configuration, {paused}, paused},
    {retire_harness_configuration, {interrupted}, interrupted},
    {queue_for_capacity, {submitted}, queued},
    {claim_capacity_run, {queued}, submitted},
    {pause_queued_runs, {queued}, paused},
    {claim_interaction_running, {submitted}, running},
    {preserve_failed_activation, {running}, submitted},
    {rebind_message_receipts, {submitted}, submitted},
    {finish_interaction_stopped, {submitted, running, waiting_for_approval}, stopped},
    {stop_unstarted_run, {submitted}, stopped},
    // Only with the prepared identity the run was bound with.
    {accept_interaction_completion, {running}, accepted},
    {return_pre_execution_failure_to_unsent, {submitted, running}, not_started},
    {fail_pre_execution_model_failure, {submitted, running}, failed},
    {return_interaction_to_unsent, {running}, not_started},
    // Keeps the graph node the run wrote under.
    {return_model_failure_to_unsent, {running}, not_started},
    {fail_interaction_completion_with_attempt, {running}, failed},
    {accept_interaction_completion_with_attempt, {running}, accepted},
    {wait_for_approval, {running}, waiting_for_approval},
    {resume_after_approval, {waiting_for_approval}, running},
    // Not while a stop is requested: the run carries the stop out.
    {stop_on_cancelled_approval, {running, waiting_for_approval}, stopped},
    {fail_on_ended_approval, {running, waiting_for_approval}, failed},
    // submitted only at a restart, for an authoritative leased invocation's
    // result.
    {abort_pending_approvals, {waiting_for_approval}, failed},
    {abort_pending_approvals, {waiting_for_approval}, submitted},
    // Only with the prepared identity the child was bound with.
    {accept_recursive_child, {running, waiting_for_approval}, accepted},
    {fail_recursive_child, {not_started, submitted, running, waiting_for_approval}, failed},
    // Only for the result of an agent's invocation.
    {resume_unanswerable_child, {waiting_for_approval}, running},
    // Only for a run with a node run and no stop request.
    {queue_for_node, {not_started, submitted}, queued},
    // Not while the run waits for capacity instead.
    {claim_node_run, {queued}, submitted},
    // Only an unbound, untouched user reservation.
    {reject_user_invocation_preparation, {not_started, submitted}, failed},
    // Only on the graph node of its launched execution.
    {accept_child_on_restart, {not_started, submitted, running, waiting_for_approval}, accepted},
    {fail_child_on_restart, {not_started, submitted, running, waiting_for_approval}, failed},
    // Not for an agent's child nor on an imported thread.
    {claim_restart_run, {paused, interrupted}, submitted},
    // Not with a stop request or a running attempt.
    {restore_restart_run, {submitted}, paused},
    {restore_restart_run, {submitted}, interrupted},
    {discard_restart_run, {paused, interrupted}, stopped},
    {discard_prepared_restart_run, {paused, interrupted}, submitted},
    // Only the completion error of a run stopped with the stop text.
    {mark_restart_discarded, {stopped}, stopped},
    // Only when the run already has a graph node (its own or its
    // invocation's prepared one), and only when it has none.
    {stop_queued_for_settlement, {queued}, submitted},
    {stop_queued_before_start, {queued}, stopped},
    // Both only when quarantined.
    {finalize_quarantined_submitted_input_failure, {failed}, not_started},
    {mark_legacy_invocation_unresolved, {failed}, failed},
    // Each by the kind of the invocation whose result it is; a status may
    // be written again with its new error.
    {recover_interrupted_action_invocations, {not_started, queued, running, submitted}, not_started},
    {recover_interrupted_action_invocations, {not_started, queued, running, submitted}, submitted},
    {recover_interrupted_action_invocations, {not_started, queued, running, submitted}, interrupted},
    {recover_interrupted_action_invocations, {not_started, queued, running, submitted}, failed},
    // Only runs of no invocation, submitted input or stop request.
    {recover_interrupted_interactions, {submitted, running, waiting_for_approval}, interrupted},
    {fail_interrupted_interactions, {submitted, running}, failed},
    // Only while a submitted-input attempt is open.
    {quarantine_interrupted_submitted_input, {not_started, submitted, running, waiting_for_approval}, failed},
    {finish_restart_stopped, {submitted, running, waiting_for_approval, interrupted}, stopped},
};

}  // namespace move_table

}  // namespace

// The enumerator's value is the index, so no search is needed. The returned view points at a
// string literal and stays valid for the whole run of the program.
std::string_view run_move_name(RunMove move) noexcept {
  const auto at = static_cast<std::size_t>(move);
  // An enum variable can hold a value outside the listed moves, for example one cast from 200; the
  // bound check turns that into an empty view where indexing would read past the array.
  return at < std::size(move_table::names) ? move_table::names[at].second : std::string_view();
}

// The span refers to the constant array itself, so callers own nothing and may keep it as long as
// they like.
std::span<const RunMoveRule> run_moves() noexcept { return move_table::rows; }

// A change is allowed when a single row matches move, start and target together. Staying in the
// same status is not allowed by default: submitted to submitted passes for
// bind_prepared_interaction, which has such a row, and fails for claim_capacity_run, which leaves
// only queued.
bool run_move_allowed(RunMove move, product::RunStatus from, product::RunStatus to) noexcept {
  // The scan must go on after a row of the right move that does not fit. For
  // abort_pending_approvals from waiting_for_approval to submitted, the first row fails on its
  // target failed and the second one matches.
  for (const RunMoveRule& rule : move_table::rows) {
    // The start is tested as one bit of a 16-bit set, so the values of RunStatus have to stay
    // below 16 for a status to be found in `from`.
    if (rule.move == move && rule.to == to && rule.from.contains(from)) return true;
  }
  // Reached also for a move that has no row at all, so a move missing from the table is refused
  // for every pair of statuses.
  return false;
}

// The one place where stored text becomes a status; run_status_column and read_column both end
// here, so an unknown spelling gives the same error whichever way the row is read.
std::expected<product::RunStatus, StorageError> stored_run_status(std::string_view text) {
  if (const auto status = product::parse_run_status(text)) return *status;
  // The offending text goes into the message so that the bad row can be found. It is copied into a
  // std::string first because a literal and a string_view cannot be joined with +.
  return std::unexpected(
      StorageError::serialization("stored interaction completion status is invalid: " + std::string(text)));
}

// Two kinds of failure come back through one result: the error of reading the column is passed on
// unchanged, while text that was read but names no status becomes the Serialization error of
// stored_run_status.
std::expected<product::RunStatus, StorageError> run_status_column(const vostrek::sqlite::Row& row,
                                                                  std::string_view name) {
  // The text is kept in a local string because stored_run_status takes only a view, which must
  // stay valid until the parse has returned.
  auto text = column<std::string>(row, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return stored_run_status(*text);
}

// The same read with an out-parameter and a bool. On failure `error` is set and `out` keeps its
// earlier value; on success `error` is left as it was and not cleared. Callers that read several
// columns with one `error` therefore have to go by the returned bool, or start with an empty
// `error`.
bool read_column(const vostrek::sqlite::Row& row, std::string_view name, product::RunStatus& out,
                 std::optional<StorageError>& error) {
  auto status = run_status_column(row, name);
  if (!status) {
    // Moves the error out of the result, which is why `status` is not const; it is not used again
    // after this.
    error = std::move(status.error());
    return false;
  }
  out = *status;
  return true;
}

// Builds a new vector on each call, in the order of the module list below. Nothing is sorted,
// deduplicated or checked against the table; two statements for the same move both appear.
std::vector<RunMoveStatement> run_move_statements() {
  std::vector<RunMoveStatement> all;
  // Every module function returns the same span type, which lets the braced list be looped over
  // directly. A new module needs its declaration in the header and its call here; without the call
  // its statements are absent from the result, and nothing at compile time tells of it.
  for (const auto module : {action_invocations::run_move_statements(), approval_records::run_move_statements(),
                            attempt_records::run_move_statements(), attempts::run_move_statements(),
                            completion_executions::run_move_statements(), child_completions::run_move_statements(),
                            interaction_moves::run_move_statements(), interrupted_work::run_move_statements(),
                            invocation_refusals::run_move_statements(), node_runs::run_move_statements(),
                            paused_runs::run_move_statements(), run_capacity_waits::run_move_statements(),
                            run_claims::run_move_statements(), stops::run_move_statements()}) {
    // Copies the move and the view of the SQL, not the SQL text. The text must therefore outlive
    // the returned vector, as the string literals in stops.cpp do.
    all.insert(all.end(), module.begin(), module.end());
  }
  return all;
}

}  // namespace vostrek::app_server::storage::sqlite
