#pragma once
// How an approval request ended, the user's decision on one, and the
// receipt that carries a request with its resolution to the desktop.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/records/approval/approval_request.h"

namespace vostrek::app_server::approval {

// Wire names "approved", "denied", "cancelled", "expired", "aborted"; the
// last three end a request without a decision.
enum class ApprovalOutcome { approved, denied, cancelled, expired, aborted };

// Wire names "user", "session_grant", "harness", "host".
enum class ApprovalActor { user, session_grant, harness, host };

// Wire names "approve_once", "approve_always", "deny".
enum class ApprovalDecision { approve_once, approve_always, deny };

// The wire names, also the texts the product store keeps in its columns.
std::string_view wire_name(ApprovalOutcome outcome) noexcept;
std::string_view wire_name(ApprovalActor actor) noexcept;
std::string_view wire_name(ApprovalDecision decision) noexcept;

bool is_terminal(ApprovalOutcome outcome) noexcept;

struct ApprovalResolution {
  std::string request_id;
  ApprovalCorrelation correlation;
  ApprovalOutcome outcome = ApprovalOutcome::approved;
  ApprovalActor actor = ApprovalActor::user;
  std::string resolved_at;  // as given; never parsed
  std::optional<ApprovalDecision> decision;
  std::optional<std::string> rationale;
  // For a session grant: the request the grant came from.
  std::optional<std::string> source_request_id;

  // Success, or the message of the first rule that fails: the texts and
  // ids first, then the outcome with its decision, then the actor.
  std::expected<void, std::string> validate() const;

  friend bool operator==(const ApprovalResolution&, const ApprovalResolution&) = default;
};

// Written only: the request, and its resolution when it has one.
struct ApprovalReceipt {
  ApprovalRequest request;
  std::optional<ApprovalResolution> resolution;

  friend bool operator==(const ApprovalReceipt&, const ApprovalReceipt&) = default;
};

// The user's decision as the desktop sends it.
struct ApprovalDecisionSubmission {
  ApprovalDecision decision = ApprovalDecision::approve_once;
  std::optional<std::string> rationale;

  friend bool operator==(const ApprovalDecisionSubmission&, const ApprovalDecisionSubmission&) = default;
};

}  // namespace vostrek::app_server::approval
