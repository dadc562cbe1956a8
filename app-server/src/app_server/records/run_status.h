#pragma once
// The run status of an interaction (the `completion_status` column of
// `interactions`): where the interaction's run stands. The column has no
// CHECK; these twelve texts are all the store writes or reads.
//
// Every write of the column is a guarded statement of a storage module
// that names the statuses it may leave, and every such statement is
// registered with the move it makes (storage/sqlite/runs/run_moves.h). The
// table `run_moves` below lists, for each move, the statuses it may leave
// and the one it reaches; a test runs every registered statement against
// an interaction standing in each status and holds what it moved against
// this table. A new move is one row of the table, one name, and its
// registered statement.
//
// What holds in each status, and the moves that enter it (the table is
// the list of moves):
//
// not_started:
//   Unsent: no run holds the interaction. Every interaction is born here
//   (the column's default), a result of an action invocation included.
//   Entered again by restart_failed_invocation_result, when a failed
//   durable invocation result can be prepared once more, and by the
//   returns to unsent of a model failure (return_interaction_to_unsent,
//   return_pre_execution_failure_to_unsent, return_model_failure_to_unsent,
//   the last keeping the graph node), by
//   finalize_quarantined_submitted_input_failure (a quarantined failure
//   whose submitted inputs the graph never accepted), and at a restart by
//   recover_interrupted_action_invocations for an unprepared keyed
//   invocation's result.
//
// preparing:
//   A status of an older schema that nothing writes any more; the archive
//   guard still counts it as active. No move leaves or enters it.
//
// submitted:
//   Claimed by a run that prepares it or waits for its start; the graph
//   node is null until bind_prepared_interaction binds it (which keeps the
//   status). Entered by claim_interaction_preparing (unsent and unbound),
//   claim_interaction_retry (unsent after a model failure),
//   retire_harness_configuration (which clears the binding), the user's
//   Resume (claim_restart_run), the Discard of a run the graph server
//   prepared (discard_prepared_restart_run, with a stop request) and
//   stop_queued_for_settlement (a queued run the graph server holds,
//   stopped by the user: a live stop request waits on it), and at a
//   restart recover_interrupted_action_invocations (an agent's child or a
//   user invocation whose preparation can run again).
//
// queued:
//   Waiting for a run-capacity slot (a `run_capacity_waits` row) or for its
//   turn on a graph node (a `node_runs` row). Active for the archive guard.
//   Entered by queue_for_capacity (a submitted run that found every slot
//   taken or someone waiting ahead) and queue_for_node (a node run, unsent
//   or submitted, behind its node's holder), left for submitted by
//   claim_capacity_run (the slot handed over) and claim_node_run (the node
//   handed over), and for paused by pause_queued_runs at start-up. retire_harness_configuration keeps it.
//   The user's Stop leaves it by stop_queued_for_settlement or
//   stop_queued_before_start.
//
// running:
//   The run executes in the harness; an attempt record may be open.
//   Entered by claim_interaction_running (a bound run claimed for
//   execution); preserve_failed_activation takes a run whose capability
//   activation failed back to submitted when its kind may be recovered.
//
// waiting_for_approval:
//   The run waits for a user's approval decision; entered by
//   wait_for_approval (its first request stored), left for running by
//   resume_after_approval (nothing left open, or a stop to carry out) and
//   resume_unanswerable_child (a child whose provider ended), for
//   stopped or failed by stop_on_cancelled_approval and
//   fail_on_ended_approval, and for failed (submitted at a restart) by
//   abort_pending_approvals.
//
// paused:
//   A run that stood queued when the previous process stopped; it waits
//   for the user's Resume or Discard, its error saying why. Entered by
//   pause_queued_runs and by restore_restart_run (a resumed run that could
//   not start); retire_harness_configuration keeps it.
//
// interrupted:
//   A run that a stop of the process cut off, offered for Resume; it can
//   still be failed or recovered as accepted. Entered by
//   interrupt_unidentified_message (sent before input identities),
//   interrupt_identified_interaction, restore_restart_run and, at a
//   restart, recover_interrupted_interactions and
//   recover_interrupted_action_invocations. retire_harness_configuration
//   keeps it.
//
// accepted:
//   Terminal: the run's graph completion was accepted; a graph node is
//   bound and `completion_output_json` holds the output. Entered by a
//   run's accept_interaction_completion (with its prepared identity) and
//   accept_interaction_completion_with_attempt, by
//   recover_interaction_accepted (a bound run whose graph completion
//   succeeded, or a quarantined failure: "failed" with an error beginning
//   "Canonical reconciliation pending:") and by
//   publish_personal_presentation_version, by accept_recursive_child
//   (a child completion whose graph completion succeeded) and by
//   accept_child_on_restart (the same, found by start-up after a stop cut
//   the child's provider off).
//
// failed:
//   Terminal but for two ways out (recover_interaction_accepted for a
//   quarantined failure, restart_failed_invocation_result for a durable
//   invocation result); `completion_error` holds the sentence for the
//   user. Entered by fail_interaction_completion,
//   fail_interaction_completion_with_attempt, fail_pre_execution_model_failure,
//   fail_interrupted_submitted_input, fail_stale_returned_messages,
//   fail_unlaunched_recursive_child, fail_recursive_child (a child
//   completion whose graph completion stopped or failed),
//   fail_child_on_restart (the same, or still active and failed by
//   start-up) and
//   reject_user_invocation_preparation (the graph server refused to
//   prepare an untouched user reservation); at a restart by
//   fail_interrupted_interactions, quarantine_interrupted_submitted_input
//   (with "Canonical reconciliation pending:") and
//   recover_interrupted_action_invocations. mark_legacy_invocation_unresolved
//   keeps a quarantined legacy invocation result failed with its final
//   sentence, so it is no longer quarantined.
//
// stopped:
//   Terminal: the user or the system stopped the run; entered by
//   finish_interaction_stopped, which cancels the running attempts, by
//   stop_unstarted_run before the run reached the graph server, by
//   stop_queued_before_start (a queued run the graph server never saw) and
//   by discard_restart_run (a paused run never prepared); kept by
//   mark_restart_discarded; at a restart by finish_restart_stopped for a
//   run its graph stopped.
//
// profile_pending:
//   A seeded personal presentation version interaction whose version is
//   not yet published. Left only by publish_personal_presentation_version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vostrek::app_server::product {

enum class RunStatus : std::uint8_t {
  not_started,
  preparing,
  submitted,
  queued,
  running,
  waiting_for_approval,
  paused,
  interrupted,
  accepted,
  failed,
  stopped,
  profile_pending,
};

inline constexpr std::array<RunStatus, 12> run_statuses = {
    RunStatus::not_started, RunStatus::preparing,   RunStatus::submitted,
    RunStatus::queued,      RunStatus::running,     RunStatus::waiting_for_approval,
    RunStatus::paused,      RunStatus::interrupted, RunStatus::accepted,
    RunStatus::failed,      RunStatus::stopped,     RunStatus::profile_pending,
};

// The stored text.
constexpr std::string_view run_status_text(RunStatus status) noexcept {
  switch (status) {
    case RunStatus::not_started:
      return "not_started";
    case RunStatus::preparing:
      return "preparing";
    case RunStatus::submitted:
      return "submitted";
    case RunStatus::queued:
      return "queued";
    case RunStatus::running:
      return "running";
    case RunStatus::waiting_for_approval:
      return "waiting_for_approval";
    case RunStatus::paused:
      return "paused";
    case RunStatus::interrupted:
      return "interrupted";
    case RunStatus::accepted:
      return "accepted";
    case RunStatus::failed:
      return "failed";
    case RunStatus::stopped:
      return "stopped";
    case RunStatus::profile_pending:
      return "profile_pending";
  }
  return {};
}

// The status a stored text names, exactly; none for any other text.
constexpr std::optional<RunStatus> parse_run_status(std::string_view text) noexcept {
  for (const RunStatus status : run_statuses) {
    if (run_status_text(status) == text) return status;
  }
  return std::nullopt;
}

// A set of statuses: the statuses a move may leave.
class RunStatusSet {
 public:
  constexpr RunStatusSet() noexcept = default;
  constexpr RunStatusSet(std::initializer_list<RunStatus> statuses) noexcept {
    for (const RunStatus status : statuses) bits_ |= bit(status);
  }
  constexpr bool contains(RunStatus status) const noexcept { return (bits_ & bit(status)) != 0; }
  constexpr bool empty() const noexcept { return bits_ == 0; }

 private:
  static constexpr std::uint16_t bit(RunStatus status) noexcept {
    return static_cast<std::uint16_t>(1U << static_cast<unsigned>(status));
  }
  std::uint16_t bits_ = 0;
};

// The operations that move a run status, named as the store names them.
enum class RunMove : std::uint8_t {
  claim_interaction_preparing,
  claim_interaction_retry,
  bind_prepared_interaction,
  fail_interaction_completion,
  fail_interrupted_submitted_input,
  fail_stale_returned_messages,
  fail_unlaunched_recursive_child,
  interrupt_unidentified_message,
  interrupt_identified_interaction,
  recover_interaction_accepted,
  publish_personal_presentation_version,
  restart_failed_invocation_result,
  retire_harness_configuration,
  // The run capacity's wait and start-up's pause of what waited.
  queue_for_capacity,
  claim_capacity_run,
  pause_queued_runs,
  // A prepared run's claim for execution and the way back of one whose
  // activation failed; the rebinding of a repeated message's receipts.
  claim_interaction_running,
  preserve_failed_activation,
  rebind_message_receipts,
  finish_interaction_stopped,
  // A submitted run with a pending stop request that never reached the
  // graph server.
  stop_unstarted_run,
  accept_interaction_completion,
  return_pre_execution_failure_to_unsent,
  fail_pre_execution_model_failure,
  return_interaction_to_unsent,
  return_model_failure_to_unsent,
  fail_interaction_completion_with_attempt,
  accept_interaction_completion_with_attempt,
  // The approval log of a run: a first request, a resolution that lets the
  // run go on, one that ends it, and the abort of what a run left open.
  wait_for_approval,
  resume_after_approval,
  stop_on_cancelled_approval,
  fail_on_ended_approval,
  abort_pending_approvals,
  // A recursive child's settlement from its terminal graph completion, and
  // its way back to running once its ended provider left approvals open.
  accept_recursive_child,
  fail_recursive_child,
  resume_unanswerable_child,
  // The node run queue: a run waits behind its node's holder, and the node
  // is handed to it.
  queue_for_node,
  claim_node_run,
  // The graph server refused to prepare a user's reserved invocation.
  reject_user_invocation_preparation,
  // Start-up's settlement of a recursive child whose launched execution the
  // stop cut off, from its canonical graph completion.
  accept_child_on_restart,
  fail_child_on_restart,
  // The user's Resume of what a restart paused or interrupted, and the way
  // back of a resumed run that could not start; the user's Discard, at
  // once or through a stop of what the graph server prepared, and the
  // discard text put in place of the stop's.
  claim_restart_run,
  restore_restart_run,
  discard_restart_run,
  discard_prepared_restart_run,
  mark_restart_discarded,
  // The user's Stop of a queued run: one the graph server already holds
  // goes back to "submitted" for the settlement, one it never saw stops.
  stop_queued_for_settlement,
  stop_queued_before_start,
  // A quarantined failure settled without a graph output: its submitted
  // inputs go back to the draft, or a legacy invocation keeps "failed"
  // with a final sentence.
  finalize_quarantined_submitted_input_failure,
  mark_legacy_invocation_unresolved,
  // Start-up's recovery of what a stopped process cut off: invocation
  // results by their invocation's kind, ordinary runs offered for Resume or
  // failed, a message with open submitted inputs quarantined, and a message
  // its graph already stopped.
  recover_interrupted_action_invocations,
  recover_interrupted_interactions,
  fail_interrupted_interactions,
  quarantine_interrupted_submitted_input,
  finish_restart_stopped,
};

constexpr std::string_view run_move_name(RunMove move) noexcept {
  switch (move) {
    case RunMove::claim_interaction_preparing:
      return "claim_interaction_preparing";
    case RunMove::claim_interaction_retry:
      return "claim_interaction_retry";
    case RunMove::bind_prepared_interaction:
      return "bind_prepared_interaction";
    case RunMove::fail_interaction_completion:
      return "fail_interaction_completion";
    case RunMove::fail_interrupted_submitted_input:
      return "fail_interrupted_submitted_input";
    case RunMove::fail_stale_returned_messages:
      return "fail_stale_returned_messages";
    case RunMove::fail_unlaunched_recursive_child:
      return "fail_unlaunched_recursive_child";
    case RunMove::interrupt_unidentified_message:
      return "interrupt_unidentified_message";
    case RunMove::interrupt_identified_interaction:
      return "interrupt_identified_interaction";
    case RunMove::recover_interaction_accepted:
      return "recover_interaction_accepted";
    case RunMove::publish_personal_presentation_version:
      return "publish_personal_presentation_version";
    case RunMove::restart_failed_invocation_result:
      return "restart_failed_invocation_result";
    case RunMove::retire_harness_configuration:
      return "retire_harness_configuration";
    case RunMove::queue_for_capacity:
      return "queue_for_capacity";
    case RunMove::claim_capacity_run:
      return "claim_capacity_run";
    case RunMove::pause_queued_runs:
      return "pause_queued_runs";
    case RunMove::claim_interaction_running:
      return "claim_interaction_running";
    case RunMove::preserve_failed_activation:
      return "preserve_failed_activation";
    case RunMove::rebind_message_receipts:
      return "rebind_message_receipts";
    case RunMove::finish_interaction_stopped:
      return "finish_interaction_stopped";
    case RunMove::stop_unstarted_run:
      return "stop_unstarted_run";
    case RunMove::accept_interaction_completion:
      return "accept_interaction_completion";
    case RunMove::return_pre_execution_failure_to_unsent:
      return "return_pre_execution_failure_to_unsent";
    case RunMove::fail_pre_execution_model_failure:
      return "fail_pre_execution_model_failure";
    case RunMove::return_interaction_to_unsent:
      return "return_interaction_to_unsent";
    case RunMove::return_model_failure_to_unsent:
      return "return_model_failure_to_unsent";
    case RunMove::fail_interaction_completion_with_attempt:
      return "fail_interaction_completion_with_attempt";
    case RunMove::accept_interaction_completion_with_attempt:
      return "accept_interaction_completion_with_attempt";
    case RunMove::wait_for_approval:
      return "wait_for_approval";
    case RunMove::resume_after_approval:
      return "resume_after_approval";
    case RunMove::stop_on_cancelled_approval:
      return "stop_on_cancelled_approval";
    case RunMove::fail_on_ended_approval:
      return "fail_on_ended_approval";
    case RunMove::abort_pending_approvals:
      return "abort_pending_approvals";
    case RunMove::accept_recursive_child:
      return "accept_recursive_child";
    case RunMove::fail_recursive_child:
      return "fail_recursive_child";
    case RunMove::resume_unanswerable_child:
      return "resume_unanswerable_child";
    case RunMove::queue_for_node:
      return "queue_for_node";
    case RunMove::claim_node_run:
      return "claim_node_run";
    case RunMove::reject_user_invocation_preparation:
      return "reject_user_invocation_preparation";
    case RunMove::accept_child_on_restart:
      return "accept_child_on_restart";
    case RunMove::fail_child_on_restart:
      return "fail_child_on_restart";
    case RunMove::claim_restart_run:
      return "claim_restart_run";
    case RunMove::restore_restart_run:
      return "restore_restart_run";
    case RunMove::discard_restart_run:
      return "discard_restart_run";
    case RunMove::discard_prepared_restart_run:
      return "discard_prepared_restart_run";
    case RunMove::mark_restart_discarded:
      return "mark_restart_discarded";
    case RunMove::stop_queued_for_settlement:
      return "stop_queued_for_settlement";
    case RunMove::stop_queued_before_start:
      return "stop_queued_before_start";
    case RunMove::finalize_quarantined_submitted_input_failure:
      return "finalize_quarantined_submitted_input_failure";
    case RunMove::mark_legacy_invocation_unresolved:
      return "mark_legacy_invocation_unresolved";
    case RunMove::recover_interrupted_action_invocations:
      return "recover_interrupted_action_invocations";
    case RunMove::recover_interrupted_interactions:
      return "recover_interrupted_interactions";
    case RunMove::fail_interrupted_interactions:
      return "fail_interrupted_interactions";
    case RunMove::quarantine_interrupted_submitted_input:
      return "quarantine_interrupted_submitted_input";
    case RunMove::finish_restart_stopped:
      return "finish_restart_stopped";
  }
  return {};
}

// One allowed move: by `move`, an interaction standing in one of `from`
// reaches `to`. A move may have several rows; a status a move keeps is a
// row whose `to` is that status.
struct RunMoveRule {
  RunMove move;
  RunStatusSet from;
  RunStatus to;
};

namespace run_move_table {
using enum RunStatus;
using enum RunMove;

inline constexpr RunMoveRule rows[] = {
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

}  // namespace run_move_table

inline constexpr auto& run_moves = run_move_table::rows;

// Whether the table lets `move` take an interaction from `from` to `to`.
constexpr bool run_move_allowed(RunMove move, RunStatus from, RunStatus to) noexcept {
  for (const RunMoveRule& rule : run_moves) {
    if (rule.move == move && rule.to == to && rule.from.contains(from)) return true;
  }
  return false;
}

// The outcomes an attempt record stores (`InteractionAttempt::outcome`);
// an attempt is open while it is "running".
namespace attempt_outcome {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view model_failed = "model_failed";
inline constexpr std::string_view execution_failed = "execution_failed";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace attempt_outcome

}  // namespace vostrek::app_server::product
