#pragma once
// The user's invocation of an accepted invoke action, as the HTTP edge
// asks for it: the run road's operation with its error read for the answer,
// and every failure that ends the request before the background completion
// written once on standard error.
#include <cstdint>
#include <expected>
#include <string>

#include "app_server/api/error.h"
#include "app_server/runs/actions/action_invocation.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

// The action the request names, by its path.
struct InvokedAction {
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  std::int64_t action_id = 0;
};

[[nodiscard]] async::Awaitable<std::expected<runs::InvokeActionOutcome, ApiError>> invoke_action(
    const state::ApiState& state, InvokedAction action, runs::InvokeActionRequest request, std::string invocation_key);

}  // namespace vostrek::app_server::api
