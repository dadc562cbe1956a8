#pragma once
// The completion callback routes, called by an agent inside a harness
// session with the completion broker token of its execution: launch a
// prepared child, read a child's current at once, long-poll its result,
// and stop it. Every route reads its inputs first (plain-text refusals),
// then checks the token, then the child.
#include <vector>

#include "app_server/api/route.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::routes::completions {

async::Awaitable<http::Response> complete_prepared_child(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> completion_current(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> completion_result(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> stop_completion(const state::ApiState& state, http::Request& request);

// POST "/api/completions", GET ".../{completion_id}/current" and
// ".../result", POST ".../stop".
void add_completion_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::completions
