#pragma once
// Rows of `completion_executions`: the durable binding of a child
// completion's product interaction to one graph completion and one harness
// configuration, and its progress (reserved, launching, attached, settled).
// These are the record, its reader, the JSON column codecs and the binding
// checks that the lifecycle statements run inside their own transactions.
// Nothing here begins, commits or rolls back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_server/product/ids.h"
#include "app_server/storage/storage_error.h"
#include "support/json/shared_value.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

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

// The twelve columns by position, in `execution_columns` order. Column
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

// The compact text of a value for a column. A value that has no JSON text
// (a string that is not UTF-8, a binary value) is Serialization with the
// writer's message.
[[nodiscard]] std::expected<std::string, StorageError> encode_json(const nlohmann::json& value);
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
}  // namespace conflict_text

}  // namespace vostrek::app_server::storage::sqlite::completion_executions
