/*
 * Turns joined rows of approval requests and resolutions into receipts, and converts the action,
 * scope key and enumeration columns between stored text and values. Both fetch functions add their
 * own condition to the shared query and run it through the row helpers, which reach
 * `approval_from_row` by way of `ApprovalRow`. The mapper takes plain columns from `Columns` and
 * hands JSON and enumeration columns to the parse specializations, which turn a reader's failure
 * into a Serialization error. The only state kept between calls is the two query texts, each built
 * on first use.
 */
#include "app_server/storage/sqlite/runs/approvals.h"

#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/records/approval/approval_json.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::storage::sqlite::approvals {

namespace {

using vostrek::sqlite::Row;

// The error keeps the reader's path as well as its message, so a stored value that cannot be read
// is reported with the place inside the JSON where reading stopped.
template <class T>
std::expected<T, StorageError> approval_serialized(std::expected<T, json::ReadError> read) {
  if (!read) return std::unexpected(StorageError::serialization(read.error().with_path()));
  return std::move(*read);
}

// Texts are copied into the JSON text as they are, so the text is UTF-8
// exactly when every string in the value is.
std::expected<std::string, StorageError> approval_column_text(std::string text) {
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(StorageError::serialization("approval column value holds text that is not valid UTF-8"));
  }
  return text;
}

// Shared by the three enumeration specializations below, which differ only in the reader they
// pass. A quote or backslash in the column is escaped by the quoting, so it cannot end the JSON
// string early; the whole text is compared as one name.
template <class T>
std::expected<T, StorageError> approval_enum(std::string_view text,
                                             std::expected<T, json::ReadError> (*read)(std::string_view)) {
  // Quoting cannot fail: every byte has a form inside a JSON string.
  std::string quoted;
  json::append_string(quoted, text);
  return approval_serialized(read(quoted));
}

// The column needs its `request.` prefix: the resolutions table joined by the query has a
// `request_id` too, and SQLite refuses an ambiguous name.
std::string approval_fetch_one_sql() { return std::string(approval_query) + " WHERE request.request_id=?1"; }

// One row of `approval_query`.
struct ApprovalRow {
  // Gives the generic row helpers the static `read` they call for each row.
  static std::expected<approval::ApprovalReceipt, StorageError> read(const Row& row) { return approval_from_row(row); }
};

// The request id as second sort key gives requests with the same `created_at` a repeatable order.
std::string approval_fetch_thread_sql() {
  return std::string(approval_query) + " WHERE interaction.thread_id=?1 ORDER BY request.created_at,request.request_id";
}

}  // namespace

// The encoder returns bytes, which are copied into a string first because the UTF-8 check and the
// column both work on text.
std::expected<std::string, StorageError> json(const approval::ApprovalAction& action) {
  auto bytes = approval::action_json_bytes(action);
  return approval_column_text(std::string(bytes.begin(), bytes.end()));
}

std::expected<std::string, StorageError> json(const std::vector<std::string>& scope_keys) {
  return approval_column_text(json::write_text(scope_keys));
}

template <>
std::expected<approval::ApprovalAction, StorageError> parse_json(std::string_view text) {
  return approval_serialized(approval::read_action_text(text));
}

template <>
std::expected<std::vector<std::string>, StorageError> parse_json(std::string_view text) {
  return approval_serialized(json::read_text<std::vector<std::string>>(text));
}

template <>
std::expected<approval::ApprovalOutcome, StorageError> parse_json_string(std::string_view text) {
  return approval_enum(text, &approval::read_outcome_text);
}

template <>
std::expected<approval::ApprovalActor, StorageError> parse_json_string(std::string_view text) {
  return approval_enum(text, &approval::read_actor_text);
}

template <>
std::expected<approval::ApprovalDecision, StorageError> parse_json_string(std::string_view text) {
  return approval_enum(text, &approval::read_decision_text);
}

// Columns are read and parsed in stages, so for a row with several bad columns the earliest stage
// decides which error is reported. The receipt is a local value, so a failure never hands out a
// half-filled one.
std::expected<approval::ApprovalReceipt, StorageError> approval_from_row(const Row& row) {
  approval::ApprovalReceipt receipt;
  auto& request = receipt.request;
  auto& correlation = request.correlation;
  Columns columns(row);
  std::optional<std::string> outcome;
  std::string action;
  std::string scope_keys;
  // The chain stops at the first column that fails, and `columns` then holds that error. The
  // outcome is read this early, into an optional, because it decides whether the resolution's
  // columns are read at all.
  if (!columns.read("thread_id", correlation.thread_id) ||
      !columns.read("interaction_id", correlation.interaction_id) ||
      !columns.read("complete_call_id", correlation.complete_call_id) ||
      !columns.read("harness_session_id", correlation.harness_session_id) ||
      !columns.read("request_id", request.request_id) || !columns.read("outcome", outcome) ||
      !columns.read("title", request.title) || !columns.read("reason", request.reason) ||
      !columns.read("action_json", action)) {
    return std::unexpected(std::move(columns).error());
  }
  auto parsed_action = parse_json<approval::ApprovalAction>(action);
  if (!parsed_action) return std::unexpected(std::move(parsed_action.error()));
  request.action = std::move(*parsed_action);
  if (!columns.read("scope_keys_json", scope_keys)) return std::unexpected(std::move(columns).error());
  auto parsed_keys = parse_json<std::vector<std::string>>(scope_keys);
  if (!parsed_keys) return std::unexpected(std::move(parsed_keys.error()));
  request.scope_keys = std::move(*parsed_keys);
  if (!columns.read("scope_description", request.scope_description) ||
      !columns.read("created_at", request.created_at) || !columns.read("expires_at", request.expires_at)) {
    return std::unexpected(std::move(columns).error());
  }
  // Without a resolution the remaining columns are NULL from the left join, so the receipt is
  // returned before any of them is read.
  if (!outcome) return receipt;

  approval::ApprovalResolution resolution;
  // The query selects no id or correlation of the resolution's own; both are copied from the
  // request it was joined to.
  resolution.request_id = request.request_id;
  resolution.correlation = correlation;
  auto parsed_outcome = parse_json_string<approval::ApprovalOutcome>(*outcome);
  if (!parsed_outcome) return std::unexpected(std::move(parsed_outcome.error()));
  resolution.outcome = *parsed_outcome;
  std::string actor;
  if (!columns.read("actor", actor)) return std::unexpected(std::move(columns).error());
  auto parsed_actor = parse_json_string<approval::ApprovalActor>(actor);
  if (!parsed_actor) return std::unexpected(std::move(parsed_actor.error()));
  resolution.actor = *parsed_actor;
  // The decision may be NULL even when there is an outcome; it is then left as the new resolution
  // had it, and no parse is tried.
  std::optional<std::string> decision;
  if (!columns.read("decision", decision)) return std::unexpected(std::move(columns).error());
  if (decision) {
    auto parsed_decision = parse_json_string<approval::ApprovalDecision>(*decision);
    if (!parsed_decision) return std::unexpected(std::move(parsed_decision.error()));
    resolution.decision = *parsed_decision;
  }
  if (!columns.read("rationale", resolution.rationale) ||
      !columns.read("source_request_id", resolution.source_request_id) ||
      !columns.read("resolved_at", resolution.resolved_at)) {
    return std::unexpected(std::move(columns).error());
  }
  receipt.resolution = std::move(resolution);
  return receipt;
}

std::expected<std::optional<approval::ApprovalReceipt>, StorageError> fetch_approval(vostrek::sqlite::Session& session,
                                                                                     std::string_view request_id) {
  // Built once, on the first call; initialization of a local static is thread-safe in C++, so
  // sessions on several threads can share the text.
  static const std::string sql = approval_fetch_one_sql();
  return fetch_optional_row<ApprovalRow>(session, sql, request_id);
}

std::expected<std::vector<approval::ApprovalReceipt>, StorageError> fetch_approvals(vostrek::sqlite::Session& session,
                                                                                    std::int64_t thread_id) {
  static const std::string sql = approval_fetch_thread_sql();
  return fetch_rows<ApprovalRow>(session, sql, thread_id);
}

}  // namespace vostrek::app_server::storage::sqlite::approvals
