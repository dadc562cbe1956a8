#pragma once
// The moves of an interaction's run status and the statements that make
// them. Each move names the statuses it may leave and the one it reaches
// in the table of moves (run_moves.cpp); a storage module keeps its
// statements beside the code that runs them, each registered with the move
// it makes, and lists them through its `run_move_statements()`;
// `run_move_statements()` here gathers every module's, so that one test
// can run each against the table. What holds in each status is told in
// records/run_status.h.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "app_server/records/run_status.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::storage::sqlite {

// A set of statuses: the statuses a move may leave.
class RunStatusSet {
 public:
  constexpr RunStatusSet() noexcept = default;
  constexpr RunStatusSet(std::initializer_list<product::RunStatus> statuses) noexcept {
    for (const product::RunStatus status : statuses) bits_ |= bit(status);
  }
  constexpr bool contains(product::RunStatus status) const noexcept { return (bits_ & bit(status)) != 0; }
  constexpr bool empty() const noexcept { return bits_ == 0; }

 private:
  static constexpr std::uint16_t bit(product::RunStatus status) noexcept {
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

// The move's name, as the store spells it; empty for no move.
[[nodiscard]] std::string_view run_move_name(RunMove move) noexcept;

// One allowed move: by `move`, an interaction standing in one of `from`
// reaches `to`. A move may have several rows; a status a move keeps is a
// row whose `to` is that status.
struct RunMoveRule {
  RunMove move;
  RunStatusSet from;
  product::RunStatus to;
};

// Every row of the table, a move's rows in no particular order.
[[nodiscard]] std::span<const RunMoveRule> run_moves() noexcept;

// Whether the table lets `move` take an interaction from `from` to `to`.
[[nodiscard]] bool run_move_allowed(RunMove move, product::RunStatus from, product::RunStatus to) noexcept;

// A guarded UPDATE of `interactions` and the move it makes.
struct RunMoveStatement {
  RunMove move;
  std::string_view sql;
};

// A stored status text as a status; any other text is Serialization
// "stored interaction completion status is invalid: " and the text.
[[nodiscard]] std::expected<product::RunStatus, StorageError> stored_run_status(std::string_view text);

// Every module's statements, in no particular order.
[[nodiscard]] std::vector<RunMoveStatement> run_move_statements();

// Each module's own, defined beside its statements.
namespace action_invocations {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace approval_records {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace attempt_records {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace attempts {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace completion_executions {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace child_completions {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace interaction_moves {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace interrupted_work {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace invocation_refusals {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace node_runs {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace paused_runs {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace run_capacity_waits {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace run_claims {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace stops {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}

}  // namespace vostrek::app_server::storage::sqlite
