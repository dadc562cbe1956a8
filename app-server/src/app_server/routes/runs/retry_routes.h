#pragma once
// The retry in place of a message whose model failed before it produced
// anything: POST /api/threads/{thread_id}/interactions/{interaction_id}/retry.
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

namespace vostrek::app_server::routes::run_control {

// 200 with the interaction as the claim left it; the run goes on alone.
async::Awaitable<http::Response> retry_interaction(const state::ApiState& state, http::Request& request);

void add_retry_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::run_control
