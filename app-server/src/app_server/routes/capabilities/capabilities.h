#pragma once
// What this process offers: /health without credentials, the capability
// flags of the desktop interface, and the permission profiles a run may
// use. None of them reads the product database.
#include <vector>

#include "app_server/api/route.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::routes {

async::Awaitable<http::Response> health(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> capabilities(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> permission_profiles(const state::ApiState& state, http::Request& request);

// The request carries the cookie of a registered annotation session.
bool annotation_capability(const state::ApiState& state, const http::Request& request);

// GET "/health", "/api/capabilities", "/api/permission-profiles".
void add_capability_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes
