#pragma once
// The JSON forms of the approval records, and their readers and writers.
//
// Every record refuses members that are not its own, a member given twice
// (in text) and a required member that is missing or null; an optional
// member that is null reads as absent and is left out when written. Each
// record is also read from an array of all its members in declared order,
// optional ones included (an action's array starts with its "kind"). The
// enumerations read from their wire names only.
//
// The codecs below let an enclosing record (a harness approval event) read
// these as its members straight from its own tape; the `_at` readers do the
// same for a value found by its token, so buffered content is read where it
// stands, with positions in the enclosing text, never re-serialised.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/approval/approval_resolution.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"
#include "support/json/tape.h"

namespace vostrek::json {

template <>
struct Shape<app_server::approval::ApprovalCorrelation> {
  using T = app_server::approval::ApprovalCorrelation;
  static constexpr std::string_view name = "ApprovalCorrelation";
  static constexpr auto members =
      json::members(json::required("threadId", &T::thread_id), json::required("interactionId", &T::interaction_id),
                    json::required("completeCallId", &T::complete_call_id),
                    json::required("harnessSessionId", &T::harness_session_id));
  static constexpr auto unknown = Unknown::refuse;
};

// Tagged by "kind", which may stand anywhere in the object; written first.
template <>
struct Codec<app_server::approval::ApprovalAction> {
  static bool read(Reader& in, app_server::approval::ApprovalAction& out);
  static void write(Writer& out, const app_server::approval::ApprovalAction& action);
};

template <>
struct Shape<app_server::approval::ApprovalRequest> {
  using T = app_server::approval::ApprovalRequest;
  static constexpr std::string_view name = "ApprovalRequest";
  static constexpr auto members = json::members(
      json::required("requestId", &T::request_id), json::required("correlation", &T::correlation),
      json::required("title", &T::title), json::required("reason", &T::reason), json::required("action", &T::action),
      json::required("scopeKeys", &T::scope_keys), json::required("scopeDescription", &T::scope_description),
      json::required("createdAt", &T::created_at), json::optional("expiresAt", &T::expires_at, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Codec<app_server::approval::ApprovalOutcome> {
  static bool read(Reader& in, app_server::approval::ApprovalOutcome& out);
  static void write(Writer& out, app_server::approval::ApprovalOutcome value);
};

template <>
struct Codec<app_server::approval::ApprovalActor> {
  static bool read(Reader& in, app_server::approval::ApprovalActor& out);
  static void write(Writer& out, app_server::approval::ApprovalActor value);
};

template <>
struct Codec<app_server::approval::ApprovalDecision> {
  static bool read(Reader& in, app_server::approval::ApprovalDecision& out);
  static void write(Writer& out, app_server::approval::ApprovalDecision value);
};

template <>
struct Shape<app_server::approval::ApprovalResolution> {
  using T = app_server::approval::ApprovalResolution;
  static constexpr std::string_view name = "ApprovalResolution";
  static constexpr auto members =
      json::members(json::required("requestId", &T::request_id), json::required("correlation", &T::correlation),
                    json::required("outcome", &T::outcome), json::required("actor", &T::actor),
                    json::required("resolvedAt", &T::resolved_at), json::optional("decision", &T::decision, json::omit),
                    json::optional("rationale", &T::rationale, json::omit),
                    json::optional("sourceRequestId", &T::source_request_id, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::approval::ApprovalDecisionSubmission> {
  using T = app_server::approval::ApprovalDecisionSubmission;
  static constexpr std::string_view name = "ApprovalDecisionSubmission";
  static constexpr auto members =
      json::members(json::required("decision", &T::decision), json::optional("rationale", &T::rationale, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

// Written only.
template <>
struct Codec<app_server::approval::ApprovalReceipt> {
  static void write(Writer& out, const app_server::approval::ApprovalReceipt& receipt);
};

}  // namespace vostrek::json

namespace vostrek::app_server::approval {

// ---- From a parsed JSON value (members in byte order of their names) ------
std::expected<ApprovalRequest, json::ReadError> read_request_value(const nlohmann::json& value);
std::expected<ApprovalCorrelation, json::ReadError> read_correlation_value(const nlohmann::json& value);
std::expected<ApprovalAction, json::ReadError> read_action_value(const nlohmann::json& value);
std::expected<ApprovalResolution, json::ReadError> read_resolution_value(const nlohmann::json& value);
std::expected<ApprovalOutcome, json::ReadError> read_outcome_value(const nlohmann::json& value);
std::expected<ApprovalActor, json::ReadError> read_actor_value(const nlohmann::json& value);
std::expected<ApprovalDecision, json::ReadError> read_decision_value(const nlohmann::json& value);

// ---- Buffered content: the value that starts at `token` of a tape another
// reader made (a member of an enclosing record). The error's path starts at
// that value; its position, when the tape came from text, is in that text.
// `token` must index the tape.
std::expected<ApprovalRequest, json::ReadError> read_request_at(const json::Tape& tape, std::size_t token);
std::expected<ApprovalCorrelation, json::ReadError> read_correlation_at(const json::Tape& tape, std::size_t token);
std::expected<ApprovalAction, json::ReadError> read_action_at(const json::Tape& tape, std::size_t token);
std::expected<ApprovalResolution, json::ReadError> read_resolution_at(const json::Tape& tape, std::size_t token);
std::expected<ApprovalOutcome, json::ReadError> read_outcome_at(const json::Tape& tape, std::size_t token);
std::expected<ApprovalActor, json::ReadError> read_actor_at(const json::Tape& tape, std::size_t token);
std::expected<ApprovalDecision, json::ReadError> read_decision_at(const json::Tape& tape, std::size_t token);

// ---- Stored text: the action column, and the enumeration columns (JSON
// text holding one string).
std::expected<ApprovalAction, json::ReadError> read_action_text(std::string_view text);
std::expected<ApprovalOutcome, json::ReadError> read_outcome_text(std::string_view text);
std::expected<ApprovalActor, json::ReadError> read_actor_text(std::string_view text);
std::expected<ApprovalDecision, json::ReadError> read_decision_text(std::string_view text);

// ---- The decision route's body; the error carries the failing member's
// path ("decision") and its position in the body.
std::expected<ApprovalDecisionSubmission, json::ReadError> read_decision_submission_body(std::string_view body);

// ---- Writers: compact JSON in declared member order, appended to a buffer
// (answer bodies).
void append_json(std::string& buffer, const ApprovalReceipt& receipt);
void append_json(std::string& buffer, const ApprovalRequest& request);
void append_json(std::string& buffer, const ApprovalCorrelation& correlation);
void append_json(std::string& buffer, const ApprovalAction& action);
void append_json(std::string& buffer, const ApprovalResolution& resolution);
void append_json(std::string& buffer, ApprovalOutcome outcome);
void append_json(std::string& buffer, ApprovalActor actor);
void append_json(std::string& buffer, ApprovalDecision decision);

// The stored action column; the same bytes append_json writes.
std::vector<std::uint8_t> action_json_bytes(const ApprovalAction& action);

// As parsed JSON values (the body sent to the harness).
nlohmann::json submission_value(const ApprovalDecisionSubmission& submission);
nlohmann::json decision_value(ApprovalDecision decision);

}  // namespace vostrek::app_server::approval
