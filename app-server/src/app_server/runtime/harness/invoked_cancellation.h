#pragma once
// Asking the harness service to cancel one invoked completion (a child
// completion an agent started) in the session of its thread.
#include <cstdint>
#include <expected>

#include "app_server/runtime/runtime_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {

struct RuntimeClient;

// POST "sessions/{thread}/cancel?completionId={id}" with {}; 200 expected,
// its "cancelled" member returned. Both ids must be positive (the invoked
// completion's is checked first); no request is sent otherwise. One
// attempt, no deadline of its own.
async::Awaitable<std::expected<bool, RuntimeError>> cancel_invoked_completion(const RuntimeClient& client,
                                                                              std::int64_t completion_thread_id,
                                                                              std::int64_t invoked_completion_id);

}  // namespace vostrek::app_server::runtime
