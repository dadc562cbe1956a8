#pragma once
// Rows of `completion_executions`: the durable binding of a child
// completion's product interaction to one graph completion and one harness
// configuration, and its progress (reserved, launching, attached, settled).
// These are the record, its reader, the JSON column codecs, the binding
// checks, and the guarded statements that move a row forward through its
// phases. The `_on` functions run on the caller's session and never begin,
// commit or roll back; the store forms run one write (or read) each.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"
#include "support/json/shared_value.h"

namespace vostrek::sqlite {
class Row;
class Session;
class Statement;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage {

enum class CompletionExecutionPhase { reserved, launching, attached, settled };

// The stored text of a phase ("reserved", ...).
std::string_view phase_name(CompletionExecutionPhase phase) noexcept;

// One `completion_executions` row, as the table accepted it.
struct CompletionExecution {
  std::int64_t interaction_id = 0;
  std::int64_t graph_completion_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string model_execution_digest;
  std::string permission_origin_digest;
  CompletionExecutionPhase phase = CompletionExecutionPhase::reserved;
  std::optional<json::SharedValue> attachment;
  std::optional<json::SharedValue> settlement;
  std::optional<std::string> safe_reason;
  std::string created_at;  // Unix milliseconds
  std::string updated_at;

  friend bool operator==(const CompletionExecution&, const CompletionExecution&) = default;
};

}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite::completion_executions {

// The twelve columns every read of an execution selects, in this order.
inline constexpr std::string_view execution_columns =
    "interaction_id,graph_completion_id,harness_configuration_name,harness_configuration_digest,"
    "model_execution_digest,permission_origin_digest,phase,attachment_json,settlement_json,safe_reason,"
    "created_at,updated_at";

// The identity a caller presents for an execution. The permission origin
// digest alone names the launch that owns the row.
struct ExecutionBinding {
  std::int64_t graph_completion_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string model_execution_digest;
  std::string permission_origin_digest;

  friend bool operator==(const ExecutionBinding&, const ExecutionBinding&) = default;
};

// The binding a stored row holds.
ExecutionBinding binding_of(const CompletionExecution& execution);

// The twelve columns of `execution_columns`, read by name. Column
// reads are Database; the phase and the JSON columns Serialization. Nothing
// else is checked.
[[nodiscard]] std::expected<CompletionExecution, StorageError> execution_from_row(const vostrek::sqlite::Row& row);

// Exactly one of the four stored names, letter case included; anything else
// is Serialization "stored completion execution phase is invalid: <text>".
[[nodiscard]] std::expected<CompletionExecutionPhase, StorageError> parse_phase(std::string_view text);

// None for NULL; text that is not JSON is Serialization with the reader's
// message.
[[nodiscard]] std::expected<std::optional<json::SharedValue>, StorageError> decode_json(
    const std::optional<std::string>& text);

// The compact text of a value for a column (json_columns.h holds the form
// over a value being built). A value that has no JSON text (a string that is
// not UTF-8, a binary value) is Serialization with the writer's message.
[[nodiscard]] std::expected<std::string, StorageError> encode_json(const json::SharedValue& value);

// A positive graph completion id and four non-empty texts, else
// CompletionExecutionConflict "execution binding identity is incomplete".
[[nodiscard]] std::expected<void, StorageError> validate_binding(const ExecutionBinding& binding);
// All five parts equal, byte for byte, else CompletionExecutionConflict
// "execution binding identity does not match durable history".
[[nodiscard]] std::expected<void, StorageError> require_binding(const CompletionExecution& stored,
                                                                const ExecutionBinding& binding);
// The stored permission origin digest is exactly `permission_origin_digest`,
// else CompletionExecutionConflict "execution binding identity does not
// match".
[[nodiscard]] std::expected<void, StorageError> require_origin(const CompletionExecution& stored,
                                                               std::string_view permission_origin_digest);
// CompletionExecutionConflict holding `text`.
StorageError conflict(std::string_view text);

// The row of the interaction, if any, on the caller's session.
[[nodiscard]] std::expected<std::optional<CompletionExecution>, StorageError> fetch_execution(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id);

// Every row of `statement` (the twelve columns) in order; the first row
// that fails to decode, or a failing step, is the result and nothing of the
// list is returned. Stepped by hand over a statement its caller prepared;
// the store's own lists read through `fetch_rows`.
[[nodiscard]] std::expected<std::vector<CompletionExecution>, StorageError> executions_from_rows(
    vostrek::sqlite::Statement& statement);

// The executions that start-up recovery reconciles: phase "launching" or
// "attached", whose interaction is the result of an authoritative
// invocation that requires a graph lease; by interaction id.
[[nodiscard]] std::expected<std::vector<CompletionExecution>, StorageError> fetch_launched_recursive_executions(
    vostrek::sqlite::Session& session);
[[nodiscard]] async::Awaitable<std::expected<std::vector<CompletionExecution>, StorageError>>
launched_recursive_completion_executions(const SqliteProductStore& store);

// The phase moves. Each is one guarded statement naming the phase it
// leaves; `at` becomes `updated_at`. A guard that matches no row is false
// (the caller lost the race and says so in its own words), never an
// overwrite.
//
// none -> "reserved": the five identity values, `created_at` and
// `updated_at` both `at`. An incomplete identity is the binding conflict;
// a second reservation of the interaction (or a graph completion already
// taken) is Database from the table's keys.
[[nodiscard]] std::expected<void, StorageError> reserve_execution_on(vostrek::sqlite::Session& session,
                                                                     product::InteractionId interaction_id,
                                                                     const ExecutionBinding& binding,
                                                                     std::string_view at);
// "reserved" -> "launching", for the launch whose origin digest owns the
// row.
[[nodiscard]] std::expected<bool, StorageError> start_launch_on(vostrek::sqlite::Session& session,
                                                                product::InteractionId interaction_id,
                                                                std::string_view permission_origin_digest,
                                                                std::string_view at);
// Records the harness attachment on a row still in `read_phase` (the phase
// the caller read) and without one: a launching row becomes "attached", a
// later one keeps its phase. A reserved row is the conflict
// "provider attachment cannot precede launch ownership".
[[nodiscard]] std::expected<bool, StorageError> attach_execution_on(vostrek::sqlite::Session& session,
                                                                    product::InteractionId interaction_id,
                                                                    CompletionExecutionPhase read_phase,
                                                                    const json::SharedValue& attachment,
                                                                    std::string_view at);

// How a launched execution ends: a settlement, a safe reason, or both.
struct ExecutionSettlement {
  // "launching" or "attached": the phase the caller read.
  CompletionExecutionPhase expected_phase = CompletionExecutionPhase::launching;
  std::optional<json::SharedValue> settlement;
  std::optional<std::string> safe_reason;
  // When given, the row must belong to this launch too (start-up recovery
  // and failed settlements give it).
  std::optional<std::string> permission_origin_digest;
  std::string at;
};
// "launching" or "attached" -> "settled", on a row with nothing settled
// yet. Neither settlement nor reason is the conflict "settlement requires a
// result or safe failure reason"; an empty reason "failed settlement
// requires a safe reason"; a reserved expected phase "completion execution
// cannot settle before launch ownership"; a settled one is false.
[[nodiscard]] std::expected<bool, StorageError> settle_execution_on(vostrek::sqlite::Session& session,
                                                                    product::InteractionId interaction_id,
                                                                    const ExecutionSettlement& settlement);
// "reserved" -> "settled" as a failure of a child that never launched:
// no settlement, `safe_reason` set. An empty reason is the conflict
// "failed settlement requires a safe reason".
[[nodiscard]] std::expected<bool, StorageError> fail_reserved_execution_on(vostrek::sqlite::Session& session,
                                                                           product::InteractionId interaction_id,
                                                                           std::string_view safe_reason,
                                                                           std::string_view at);

// An agent-invoked child to fail because its completion never launched.
struct UnlaunchedChildFailure {
  product::InteractionId interaction_id;
  // Written only where the interaction has no graph node yet; a child on
  // another node is left alone.
  std::int64_t graph_node_id = 0;
  // Written only where the interaction has none.
  std::string harness_configuration_name;
  std::string safe_reason;
  std::string settled_at;  // Unix milliseconds, for a reserved execution
  // Also fail a child that was "running" or "waiting_for_approval" (start-up
  // after a stop of the process).
  bool include_started = false;
  // Mark the invocation until the graph half of the failure is confirmed.
  bool mark_graph_failure_pending = false;
};
// Fails the child ("failed", the reason as its error), settles its reserved
// execution and optionally marks its invocation, in one write. False, with
// nothing written, when the child launched (execution "launching" or
// "attached"; "settled" unless `include_started`), is in another status,
// on another graph node, or not an agent-invoked result. An empty reason
// is the conflict "failed settlement requires a safe reason", before any
// database work.
[[nodiscard]] std::expected<bool, StorageError> fail_unlaunched_recursive_child_on(
    vostrek::sqlite::Session& session, const UnlaunchedChildFailure& failure);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> fail_unlaunched_recursive_child(
    const SqliteProductStore& store, UnlaunchedChildFailure failure);

// How start-up settles a launched execution whose provider run the stop
// cut off, from the child's canonical state on the graph.
struct RestartSettlement {
  // The canonical output: the execution's settlement and the child's
  // output, the child "accepted".
  std::optional<json::SharedValue> output;
  // Otherwise the safe reason: the execution's and the child's error, the
  // child "failed".
  std::string safe_reason;

  static RestartSettlement accepted(json::SharedValue output) { return {std::move(output), {}}; }
  static RestartSettlement failed(std::string safe_reason) { return {std::nullopt, std::move(safe_reason)}; }
};
// Settles the child's "launching" or "attached" execution owned by
// `permission_origin_digest` and moves the child (on the execution's graph
// node, while "not_started", "running", "submitted" or
// "waiting_for_approval") in one write. True when this call settled it;
// false, writing nothing, when it was settled already. A child the user
// stopped stays "stopped" under a failed settlement. Refusals, each a
// CompletionExecutionConflict that leaves nothing: "completion execution
// does not exist", the origin mismatch, "only a launched completion
// execution can be reconciled after restart", "restart failure requires a
// safe reason", "restart reconciliation compare-and-swap lost ownership",
// "product interaction changed during restart reconciliation".
[[nodiscard]] std::expected<bool, StorageError> reconcile_completion_execution_on_restart_on(
    vostrek::sqlite::Session& session, product::InteractionId child, std::string_view permission_origin_digest,
    const RestartSettlement& settlement, std::string_view at);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> reconcile_completion_execution_on_restart(
    const SqliteProductStore& store, product::InteractionId child, std::string permission_origin_digest,
    RestartSettlement settlement, std::string at);

// A failed agent's child whose launch the harness refused and whose graph
// completion may still be active.
struct RefusedChild {
  product::InteractionId interaction_id;
  std::int64_t graph_node_id = 0;

  friend bool operator==(const RefusedChild&, const RefusedChild&) = default;
};
// The "failed" children with a graph node whose authoritative agent
// invocation is marked as awaiting the graph half of its failure; by id.
[[nodiscard]] std::expected<std::vector<RefusedChild>, StorageError> fetch_refused_children_on(
    vostrek::sqlite::Session& session);
[[nodiscard]] async::Awaitable<std::expected<std::vector<RefusedChild>, StorageError>>
refused_children_awaiting_graph_failure(const SqliteProductStore& store);

// Clears the graph-failure mark of the result's invocations (authoritative
// or not); the number of rows changed: 1 when cleared, 0 when not set.
[[nodiscard]] std::expected<std::int64_t, StorageError> confirm_refused_child_graph_failure_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> confirm_refused_child_graph_failure(
    const SqliteProductStore& store, product::InteractionId result_interaction_id);

// The texts of the lifecycle's refusals, shared by the statements that
// reserve, launch, attach, settle and reconcile executions.
namespace conflict_text {
inline constexpr std::string_view binding_incomplete = "execution binding identity is incomplete";
inline constexpr std::string_view binding_history_mismatch =
    "execution binding identity does not match durable history";
inline constexpr std::string_view origin_mismatch = "execution binding identity does not match";
inline constexpr std::string_view not_durably_bound = "interaction is not durably bound for execution";
inline constexpr std::string_view interaction_binding_mismatch =
    "execution identity does not match the durable interaction binding";
inline constexpr std::string_view graph_completion_taken =
    "graph completion is already bound to another product interaction";
inline constexpr std::string_view settlement_empty = "settlement requires a result or safe failure reason";
inline constexpr std::string_view settle_before_launch = "completion execution cannot settle before launch ownership";
inline constexpr std::string_view settlement_lost = "settlement compare-and-swap lost ownership";
inline constexpr std::string_view settlement_history_mismatch = "settlement does not match durable history";
inline constexpr std::string_view attach_before_launch = "provider attachment cannot precede launch ownership";
inline constexpr std::string_view attachment_lost = "provider attachment compare-and-swap lost ownership";
inline constexpr std::string_view attachment_history_mismatch = "provider attachment does not match durable history";
inline constexpr std::string_view failed_binding_mismatch =
    "failed completion does not match its durable harness binding";
inline constexpr std::string_view failed_settlement_lost = "failed settlement compare-and-swap lost ownership";
inline constexpr std::string_view failed_settlement_history_mismatch =
    "failed settlement does not match durable history";
inline constexpr std::string_view failed_interaction_changed = "product interaction changed during failed settlement";
inline constexpr std::string_view accepted_binding_mismatch =
    "accepted completion does not match its durable execution binding";
inline constexpr std::string_view accepted_settlement_lost = "accepted settlement compare-and-swap lost ownership";
inline constexpr std::string_view accepted_settlement_history_mismatch =
    "accepted settlement does not match durable history";
inline constexpr std::string_view accepted_interaction_changed =
    "product interaction changed during accepted settlement";
inline constexpr std::string_view restart_needs_reason = "restart failure requires a safe reason";
inline constexpr std::string_view restart_missing = "completion execution does not exist";
inline constexpr std::string_view restart_not_launched =
    "only a launched completion execution can be reconciled after restart";
inline constexpr std::string_view restart_lost = "restart reconciliation compare-and-swap lost ownership";
inline constexpr std::string_view restart_interaction_changed =
    "product interaction changed during restart reconciliation";
inline constexpr std::string_view failed_needs_reason = "failed settlement requires a safe reason";
}  // namespace conflict_text

}  // namespace vostrek::app_server::storage::sqlite::completion_executions
