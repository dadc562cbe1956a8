#pragma once
// The invocation of an accepted invoke action:
// POST /api/threads/{thread_id}/interactions/{interaction_id}/actions/{action_id}/invoke.
#include <cstdint>
#include <string>
#include <vector>

#include "app_server/api/route.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::http {
struct Request;
struct Response;
}  // namespace vostrek::http

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::routes::actions {

// 201 when this request created the invocation, 200 for a replay.
async::Awaitable<http::Response> invoke_action(const state::ApiState& state, http::Request& request);

// The request's `idempotency-key` when it holds only visible ASCII and
// tab (empty included); else a fresh version 4 UUID, never a replay.
std::string invocation_key(const http::Request& request);

void add_action_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::actions
