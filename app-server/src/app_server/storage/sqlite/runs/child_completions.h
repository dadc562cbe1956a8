#pragma once
// The writes that carry a recursive child completion's durable record from
// its reservation to its settlement, and the end of its harness attempt.
// Each composes the phase statements of completion_executions.h with the
// re-reads that tell a repeat from a conflict: a call that finds the row
// as an identical earlier call left it succeeds without writing, one that
// finds anything else is refused with its fixed text and leaves every row
// as it was. The `_on` functions run on the caller's session; the store
// forms run each as one write of the store's road (one transaction).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::storage::sqlite {
struct RunMoveStatement;
}

namespace vostrek::app_server::storage::sqlite::child_completions {

template <class T>
using Result = std::expected<T, StorageError>;

// The row of a reservation and whether this call created it.
struct Reservation {
  CompletionExecution execution;
  bool created = false;
};

// The row of `interaction_id` with exactly this binding: the existing one
// when an earlier reservation wrote it, else a new "reserved" one for an
// interaction durably bound to the same node, configuration and execution.
[[nodiscard]] Result<Reservation> reserve_completion_execution_on(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id,
    const completion_executions::ExecutionBinding& binding, std::string_view now);
// "reserved" -> "launching": true when this call moved it, false when the
// row has the origin but moved on already.
[[nodiscard]] Result<bool> claim_completion_execution_launching_on(vostrek::sqlite::Session& session,
                                                                   product::InteractionId interaction_id,
                                                                   std::string_view permission_origin_digest,
                                                                   std::string_view now);
// Stores the harness's attachment once; the same attachment again is a
// repeat.
[[nodiscard]] Result<void> attach_completion_execution_on(vostrek::sqlite::Session& session,
                                                          product::InteractionId interaction_id,
                                                          std::string_view permission_origin_digest,
                                                          const json::SharedValue& attachment, std::string_view now);
// "launching" or "attached" -> "settled"; the same settlement again is a
// repeat.
[[nodiscard]] Result<void> settle_completion_execution_on(vostrek::sqlite::Session& session,
                                                          product::InteractionId interaction_id,
                                                          std::string_view permission_origin_digest,
                                                          const std::optional<json::SharedValue>& settlement,
                                                          const std::optional<std::string>& safe_reason,
                                                          std::string_view now);

// What the child was prepared with, as a terminal settlement checks it.
struct ChildBinding {
  product::InteractionId interaction_id;
  std::string permission_origin_digest;
  std::int64_t graph_completion_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
  // The compact text of the prepared permission receipt.
  std::string permission_receipt_json;
};

// The accepted road: the execution settled with the output, the
// interaction "accepted" with it, the thread's icon from the output's
// proposal.
[[nodiscard]] Result<void> finalize_completion_execution_accepted_on(vostrek::sqlite::Session& session,
                                                                     const ChildBinding& child,
                                                                     const json::SharedValue& output,
                                                                     std::string_view now);
// The failed road: the execution settled with the reason, the interaction
// "failed" with it (a stop of the user counts as done).
[[nodiscard]] Result<void> finalize_completion_execution_failed_on(vostrek::sqlite::Session& session,
                                                                   product::InteractionId interaction_id,
                                                                   std::string_view permission_origin_digest,
                                                                   std::string_view thread_harness_configuration_name,
                                                                   std::string_view safe_reason, std::string_view now);
// Ends the running attempts of a child whose execution is settled, with
// the outcome its final status gives; nothing without an execution row.
[[nodiscard]] Result<void> end_completion_execution_attempt_on(vostrek::sqlite::Session& session,
                                                               product::InteractionId interaction_id,
                                                               std::string_view now);

// A child whose execution settled while its attempt still runs.
struct UnwindingChild {
  std::int64_t attempt_id = 0;
  std::int64_t interaction_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t graph_completion_id = 0;

  friend bool operator==(const UnwindingChild&, const UnwindingChild&) = default;
};
[[nodiscard]] Result<std::vector<UnwindingChild>> unwinding_recursive_attempts_on(vostrek::sqlite::Session& session);

// The authoritative invocation of `action_id` at the source whose prepared
// graph node is `prepared_node`, with its result; none without one.
[[nodiscard]] Result<std::optional<action_invocations::InvocationWithResult>> prepared_child_invocation_on(
    vostrek::sqlite::Session& session, product::InteractionId source_interaction_id, std::int64_t action_id,
    std::int64_t prepared_node);
[[nodiscard]] async::Awaitable<Result<std::optional<action_invocations::InvocationWithResult>>>
prepared_child_invocation(SqliteProductStore store, product::InteractionId source_interaction_id,
                          std::int64_t action_id, std::int64_t prepared_node);

// The rationale of the approvals a child's ended provider left open.
inline constexpr std::string_view unanswerable_approval_rationale =
    "The child's provider ended before this approval was resolved.";
// Resolves every open approval of an agent-invoked child as aborted by the
// host and takes the child from "waiting_for_approval" back to "running".
[[nodiscard]] Result<void> abort_unanswerable_child_approvals_on(vostrek::sqlite::Session& session,
                                                                 product::InteractionId interaction_id,
                                                                 std::string_view now);

// The same as writes (and one read) of the store.
[[nodiscard]] async::Awaitable<Result<Reservation>> reserve_completion_execution(
    SqliteProductStore store, product::InteractionId interaction_id, completion_executions::ExecutionBinding binding,
    std::string now);
[[nodiscard]] async::Awaitable<Result<bool>> claim_completion_execution_launching(SqliteProductStore store,
                                                                                  product::InteractionId interaction_id,
                                                                                  std::string permission_origin_digest,
                                                                                  std::string now);
[[nodiscard]] async::Awaitable<Result<void>> attach_completion_execution(SqliteProductStore store,
                                                                         product::InteractionId interaction_id,
                                                                         std::string permission_origin_digest,
                                                                         json::SharedValue attachment, std::string now);
[[nodiscard]] async::Awaitable<Result<void>> settle_completion_execution(
    SqliteProductStore store, product::InteractionId interaction_id, std::string permission_origin_digest,
    std::optional<json::SharedValue> settlement, std::optional<std::string> safe_reason, std::string now);
[[nodiscard]] async::Awaitable<Result<void>> finalize_completion_execution_accepted(SqliteProductStore store,
                                                                                    ChildBinding child,
                                                                                    json::SharedValue output,
                                                                                    std::string now);
[[nodiscard]] async::Awaitable<Result<void>> finalize_completion_execution_failed(
    SqliteProductStore store, product::InteractionId interaction_id, std::string permission_origin_digest,
    std::string thread_harness_configuration_name, std::string safe_reason, std::string now);
[[nodiscard]] async::Awaitable<Result<void>> end_completion_execution_attempt(SqliteProductStore store,
                                                                              product::InteractionId interaction_id,
                                                                              std::string now);
[[nodiscard]] async::Awaitable<Result<std::vector<UnwindingChild>>> unwinding_recursive_attempts(
    SqliteProductStore store);
[[nodiscard]] async::Awaitable<Result<void>> abort_unanswerable_child_approvals(SqliteProductStore store,
                                                                                product::InteractionId interaction_id,
                                                                                std::string now);

namespace conflict_text {
inline constexpr std::string_view reserved_disappeared = "reserved execution disappeared";
inline constexpr std::string_view execution_missing = "completion execution does not exist";
inline constexpr std::string_view attempt_before_settlement =
    "a recursive attempt ends only after its execution settles";
}  // namespace conflict_text

}  // namespace vostrek::app_server::storage::sqlite::child_completions
