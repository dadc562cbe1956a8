#pragma once
// The user's decision on an approval request, relayed to the harness
// service, which resolves the request in the agent session and answers
// the resolution it made. The call is bounded: a harness that stays silent
// would otherwise hold the decision (and its in-flight mark) for ever; its
// passing is a Timeout, not a refusal of the harness.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "app_server/records/approval/approval_resolution.h"
#include "app_server/runtime/runtime_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {

struct RuntimeClient;

inline constexpr std::chrono::milliseconds approval_decision_timeout{30'000};

// POST "sessions/{thread}/approvals/{request id}/decision" on the harness
// service, the request id one percent-encoded segment, the submission as
// its body; 200 with an ApprovalResolution expected. Any other status is
// Remote, an answer that is no resolution Json.
[[nodiscard]] async::Awaitable<std::expected<approval::ApprovalResolution, RuntimeError>> decide_approval(
    const RuntimeClient& client, std::int64_t thread_id, std::string request_id,
    approval::ApprovalDecisionSubmission submission, std::chrono::milliseconds timeout = approval_decision_timeout);

}  // namespace vostrek::app_server::runtime
