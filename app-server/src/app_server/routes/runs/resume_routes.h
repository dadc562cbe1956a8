#pragma once
// What the user does with the runs a restart left paused or interrupted:
// POST /api/threads/{thread_id}/interactions/{interaction_id}/resume,
// POST /api/threads/{id}/resume and
// POST /api/threads/{thread_id}/interactions/{interaction_id}/discard.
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

// 200 {"interactions": [...]}: the runs as their start paths left them.
async::Awaitable<http::Response> resume_interaction(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> resume_all(const state::ApiState& state, http::Request& request);
// 200 with the run as the discard left it.
async::Awaitable<http::Response> discard_interaction(const state::ApiState& state, http::Request& request);

void add_resume_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::run_control
