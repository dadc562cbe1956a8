/*
 * Checks approval requests and correlations after they have been read, when ids may still be zero
 * or negative and texts blank. Each check returns either success or a message naming the member,
 * and the validators pass the first failure on unchanged, so the order of the checks decides which
 * message the caller sees.
 */
#include "app_server/records/approval/approval_request.h"

#include <set>

#include "support/text/white_space.h"

namespace vostrek::app_server::approval {

namespace {

// Zero fails too, so an id left at its default of 0 is refused.
std::expected<void, std::string> positive(std::int64_t value, std::string_view path) {
  if (value >= 1) return {};
  return std::unexpected(std::string(path) + " must be a positive integer");
}

std::expected<void, std::string> refuse_request(std::string_view message) {
  return std::unexpected(std::string(message));
}

}  // namespace

std::expected<void, std::string> required(std::string_view value, std::string_view member) {
  if (!text::is_blank(value)) return {};
  return std::unexpected(std::string(member) + " must be a non-empty string");
}

std::expected<void, std::string> validate_correlation(const ApprovalCorrelation& correlation) {
  if (auto ok = positive(correlation.thread_id, "correlation.threadId"); !ok) return ok;
  if (auto ok = positive(correlation.interaction_id, "correlation.interactionId"); !ok) return ok;
  if (auto ok = required(correlation.complete_call_id, "correlation.completeCallId"); !ok) return ok;
  return required(correlation.harness_session_id, "correlation.harnessSessionId");
}

std::expected<void, std::string> ApprovalRequest::validate() const {
  if (auto ok = required(request_id, "requestId"); !ok) return ok;
  if (auto ok = validate_correlation(correlation); !ok) return ok;
  if (auto ok = required(title, "title"); !ok) return ok;
  if (auto ok = required(reason, "reason"); !ok) return ok;
  if (scope_keys.empty()) return refuse_request("scopeKeys must contain non-empty strings");
  // Blank keys are looked for in the whole list before duplicates, so "a", "a", " " reports the
  // blank key and not the repeated one.
  for (const auto& key : scope_keys) {
    if (text::is_blank(key)) return refuse_request("scopeKeys must contain non-empty strings");
  }
  // Exact texts: keys that differ only by their white space are distinct.
  std::set<std::string_view> seen;
  // The set holds views into scope_keys, which this const method leaves unchanged; insert gives
  // false in second for a text already seen.
  for (const auto& key : scope_keys) {
    if (!seen.insert(key).second) return refuse_request("scopeKeys must not contain duplicates");
  }
  if (auto ok = required(scope_description, "scopeDescription"); !ok) return ok;
  if (auto ok = required(created_at, "createdAt"); !ok) return ok;
  // Absent is valid, but a text that is present must not be blank.
  if (expires_at) return required(*expires_at, "expiresAt");
  return {};
}

}  // namespace vostrek::app_server::approval
