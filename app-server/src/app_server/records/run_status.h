#pragma once
// The run status of an interaction (the `completion_status` column of
// `interactions`): where the interaction's run stands. The column has no
// CHECK; these twelve texts are all the store writes or reads.
//
// Every write of the column is a guarded statement of a storage module
// that names the statuses it may leave, and every such statement is
// registered with the move it makes. The moves, their names and the table
// of the statuses each may leave and the one it reaches stand beside the
// statements (storage/sqlite/runs/run_moves.h), where a test runs every
// registered statement against an interaction standing in each status and
// holds what it moved against that table. A new move is one name, one row
// of the table and its registered statement; it rebuilds only the storage
// modules that make moves.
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
#include <cstdint>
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

// The error of a quarantined interaction begins with this prefix: its run
// failed only provisionally and waits until its graph can be reconciled.
// The prefix is followed by one space and the failure's text.
inline constexpr std::string_view quarantine_prefix = "Canonical reconciliation pending:";

// Whether an interaction standing in `status` with `error` is quarantined:
// "failed" with an error that begins with the prefix.
constexpr bool is_quarantined(RunStatus status, std::optional<std::string_view> error) noexcept {
  return status == RunStatus::failed && error && error->starts_with(quarantine_prefix);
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
