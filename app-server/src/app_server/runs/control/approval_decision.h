#pragma once
// The user's decision on an approval request of a run: checked against the
// stored request and the run, relayed to the harness service (which
// resolves the request in the agent session), the harness's resolution
// checked to be the one asked for, then stored with the run's move out of
// waiting. Runs in the request's own task.
//
// A reservation per request keeps two decisions on one request from racing
// (the second is refused at once, not queued) and remembers a decision
// whose outcome a failed relay left unknown, so that no contrary decision
// follows it; the same decision may be sent again.
//
//   auto decided = co_await control::decide_approval(decisions, product, runtime, {thread, id, request, body});
//   if (!decided) co_return api::ApiError::from(decided.error()).response();
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/ids.h"
#include "app_server/runs/run_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}
namespace vostrek::app_server::runtime {
struct RuntimeClient;
}

namespace vostrek::app_server::runs {

struct ApprovalDecisionsInFlight;

namespace control {

struct ApprovalDecisionRequest {
  std::int64_t thread_id = 0;
  product::InteractionId interaction_id;
  std::string request_id;
  approval::ApprovalDecisionSubmission submission;
};

// Holds the request id in flight; released on every way out, the
// coroutine's destruction included: the id leaves the in-flight set, and
// leaves the retained map too unless `retain` is set.
class ApprovalDecisionReservation {
 public:
  ApprovalDecisionReservation(std::string request_id, std::shared_ptr<ApprovalDecisionsInFlight> decisions)
      : request_id_(std::move(request_id)), decisions_(std::move(decisions)) {}
  ApprovalDecisionReservation(const ApprovalDecisionReservation&) = delete;
  ApprovalDecisionReservation& operator=(const ApprovalDecisionReservation&) = delete;
  ~ApprovalDecisionReservation();

  bool retain = true;

 private:
  std::string request_id_;
  std::shared_ptr<ApprovalDecisionsInFlight> decisions_;
};

// The receipt as stored, with the resolution; or the refusal: the
// product's, 409 "approval_decision_in_flight" / "approval_decision_retained"
// and the others of the checks, the harness's 400, 404, 409 or 422 passed
// on, 500 for any other failure of the relay or of the resolution.
[[nodiscard]] async::Awaitable<RunResult<approval::ApprovalReceipt>> decide_approval(
    std::shared_ptr<ApprovalDecisionsInFlight> decisions, const product::ProductService& product,
    const runtime::RuntimeClient* runtime, ApprovalDecisionRequest request);

inline constexpr std::string_view decision_foreign_interaction = "interaction does not belong to this thread";

}  // namespace control
}  // namespace vostrek::app_server::runs
