/*
 * Checks that an approval resolution agrees with itself and gives its enums their wire names.
 * Validation stops at the first failure and runs from the single fields to the rules that join
 * them: texts and correlation, then the outcome against its decision, then the actor against the
 * outcome, decision and source request. The actor check leans on the outcome check having passed,
 * so their order matters.
 */
#include "app_server/records/approval/approval_resolution.h"

namespace vostrek::app_server::approval {

namespace {

std::expected<void, std::string> fail_rule(std::string_view message) { return std::unexpected(std::string(message)); }

// The optional decision is compared directly with enumerators. An empty optional equals none of
// them, so an approval or denial without a decision is refused with no separate test.
std::expected<void, std::string> check_outcome(const ApprovalResolution& resolution) {
  const auto& decision = resolution.decision;
  switch (resolution.outcome) {
    case ApprovalOutcome::approved:
      if (decision == ApprovalDecision::approve_once || decision == ApprovalDecision::approve_always) return {};
      return fail_rule("approved resolution requires an approval decision");
    case ApprovalOutcome::denied:
      if (decision == ApprovalDecision::deny) return {};
      return fail_rule("denied resolution requires the deny decision");
    case ApprovalOutcome::cancelled:
    case ApprovalOutcome::expired:
    case ApprovalOutcome::aborted:
      if (!decision) return {};
      return fail_rule("terminated resolution must not contain a decision");
  }
  return {};
}

std::expected<void, std::string> check_actor(const ApprovalResolution& resolution) {
  const bool has_source = resolution.source_request_id.has_value();
  switch (resolution.actor) {
    case ApprovalActor::user:
      // The decision is not looked at here, since check_outcome has already tied it to the
      // outcome; both approve_once and approve_always pass.
      if (!has_source &&
          (resolution.outcome == ApprovalOutcome::approved || resolution.outcome == ApprovalOutcome::denied)) {
        return {};
      }
      return fail_rule("user resolution must be a direct approval or denial");
    case ApprovalActor::session_grant:
      // Stricter than check_outcome: approved with approve_always and a source passes there but is
      // refused here.
      if (has_source && resolution.outcome == ApprovalOutcome::approved &&
          resolution.decision == ApprovalDecision::approve_once) {
        return {};
      }
      return fail_rule("session_grant resolution requires an approve_once decision and sourceRequestId");
    case ApprovalActor::harness:
    case ApprovalActor::host:
      // A terminal outcome that got past check_outcome has no decision, so testing the outcome is
      // enough.
      if (!has_source && is_terminal(resolution.outcome)) return {};
      return fail_rule("harness terminal resolution cannot grant or deny authority");
  }
  return {};
}

}  // namespace

std::string_view wire_name(ApprovalOutcome outcome) noexcept {
  switch (outcome) {
    case ApprovalOutcome::approved:
      return "approved";
    case ApprovalOutcome::denied:
      return "denied";
    case ApprovalOutcome::cancelled:
      return "cancelled";
    case ApprovalOutcome::expired:
      return "expired";
    case ApprovalOutcome::aborted:
      return "aborted";
  }
  return "";
}

std::string_view wire_name(ApprovalActor actor) noexcept {
  switch (actor) {
    case ApprovalActor::user:
      return "user";
    case ApprovalActor::session_grant:
      return "session_grant";
    case ApprovalActor::harness:
      return "harness";
    case ApprovalActor::host:
      return "host";
  }
  return "";
}

std::string_view wire_name(ApprovalDecision decision) noexcept {
  switch (decision) {
    case ApprovalDecision::approve_once:
      return "approve_once";
    case ApprovalDecision::approve_always:
      return "approve_always";
    case ApprovalDecision::deny:
      return "deny";
  }
  return "";
}

// Approved and denied give false although they end a request too; check_actor relies on this to
// keep harness and host from deciding.
bool is_terminal(ApprovalOutcome outcome) noexcept {
  return outcome == ApprovalOutcome::cancelled || outcome == ApprovalOutcome::expired ||
         outcome == ApprovalOutcome::aborted;
}

std::expected<void, std::string> ApprovalResolution::validate() const {
  if (auto ok = required(request_id, "requestId"); !ok) return ok;
  if (auto ok = validate_correlation(correlation); !ok) return ok;
  if (auto ok = required(resolved_at, "resolvedAt"); !ok) return ok;
  // An absent source or rationale passes, but a present one is held to the same rule as the
  // mandatory texts.
  if (source_request_id) {
    if (auto ok = required(*source_request_id, "sourceRequestId"); !ok) return ok;
  }
  if (rationale) {
    if (auto ok = required(*rationale, "rationale"); !ok) return ok;
  }
  // Must come before check_actor: a user approval without a decision would pass the actor check
  // and is caught only here.
  if (auto ok = check_outcome(*this); !ok) return ok;
  return check_actor(*this);
}

}  // namespace vostrek::app_server::approval
