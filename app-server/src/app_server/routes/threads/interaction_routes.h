#pragma once
// The send of a message into a thread: POST /api/threads/{id}/interactions.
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

namespace vostrek::app_server::routes::threads {

// 201 with the interaction as its start left it.
async::Awaitable<http::Response> create_interaction(const state::ApiState& state, http::Request& request);

void add_interaction_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::threads
