#pragma once
// Rows of `approval_requests` with their `approval_resolutions`: one joined
// row becomes an ApprovalReceipt, without validation (the approval module
// validates before anything is stored). The writers of both tables use the
// column codecs here. Every function runs on the session its caller passes;
// none begins, commits or rolls back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/approval/approval_resolution.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::approvals {

// The one query of both reads; each appends its condition. The thread of a
// request comes from its interaction (inner join); a request without a
// resolution has NULLs from `resolution.outcome` on.
inline constexpr std::string_view approval_query =
    "SELECT request.request_id,request.interaction_id,interaction.thread_id,request.complete_call_id,"
    "request.harness_session_id,request.title,request.reason,request.action_json,request.scope_keys_json,"
    "request.scope_description,request.created_at,request.expires_at,resolution.outcome,resolution.actor,"
    "resolution.decision,resolution.rationale,resolution.source_request_id,resolution.resolved_at "
    "FROM approval_requests request JOIN interactions interaction ON interaction.id=request.interaction_id "
    "LEFT JOIN approval_resolutions resolution ON resolution.request_id=request.request_id";

// The compact JSON text of a column value: the action, or the scope keys.
// A value with no JSON text (a string that is not UTF-8) is Serialization.
[[nodiscard]] std::expected<std::string, StorageError> json(const approval::ApprovalAction& action);
[[nodiscard]] std::expected<std::string, StorageError> json(const std::vector<std::string>& scope_keys);

// Reads a JSON column; the reader's message is the Serialization text.
template <class T>
[[nodiscard]] std::expected<T, StorageError> parse_json(std::string_view text);
template <>
std::expected<approval::ApprovalAction, StorageError> parse_json(std::string_view text);
template <>
std::expected<std::vector<std::string>, StorageError> parse_json(std::string_view text);

// Reads a bare enumeration column ("approved", never "\"approved\""): the
// text is quoted as a JSON string and read as the enumeration, so an unknown
// name is Serialization with the reader's message.
template <class T>
[[nodiscard]] std::expected<T, StorageError> parse_json_string(std::string_view text);
template <>
std::expected<approval::ApprovalOutcome, StorageError> parse_json_string(std::string_view text);
template <>
std::expected<approval::ApprovalActor, StorageError> parse_json_string(std::string_view text);
template <>
std::expected<approval::ApprovalDecision, StorageError> parse_json_string(std::string_view text);

// One row of `approval_query`. The resolution is present exactly when the
// outcome column is not NULL. Column errors are Database, JSON and
// enumeration errors Serialization; the first ends the mapping.
[[nodiscard]] std::expected<approval::ApprovalReceipt, StorageError> approval_from_row(const vostrek::sqlite::Row& row);

// One request by id; none when no request has it.
[[nodiscard]] std::expected<std::optional<approval::ApprovalReceipt>, StorageError> fetch_approval(
    vostrek::sqlite::Session& session, std::string_view request_id);

// Every request raised by an interaction of the thread, by `created_at` then
// request id (both as stored text). One bad row fails the whole read.
[[nodiscard]] std::expected<std::vector<approval::ApprovalReceipt>, StorageError> fetch_approvals(
    vostrek::sqlite::Session& session, std::int64_t thread_id);

}  // namespace vostrek::app_server::storage::sqlite::approvals
