#pragma once
// Control reads with which the app server follows completions without
// asking each one in turn: the projection outbox, the canonical occurrences
// it checks before attaching accepted things to a new message, and which
// accepted completions changed their root after acceptance. All read only
// and stop when their client leaves.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// GET "/api/control/current-projections": events of every followed
// completion after a cursor. Feature "projection-ui".
boost::asio::awaitable<http::Response> control_current_projections(ServerState state, http::Request& request);
// POST "/api/control/current-projections": states and events of chosen
// completions. Feature "projection-ui".
boost::asio::awaitable<http::Response> control_current_projection_page(ServerState state, http::Request& request);

// POST "/api/control/context-occurrences/canonical".
boost::asio::awaitable<http::Response> canonical_context_occurrence(ServerState state, http::Request& request);
// POST "/api/control/input-action-occurrences/canonical".
boost::asio::awaitable<http::Response> canonical_input_action_occurrence(ServerState state, http::Request& request);

// POST "/api/control/resolved-invoke-roots".
boost::asio::awaitable<http::Response> control_resolved_invoke_roots(ServerState state, http::Request& request);
// POST "/api/control/attached-navigation-roots".
boost::asio::awaitable<http::Response> control_attached_navigation_roots(ServerState state, http::Request& request);

// The routes above, in the table's order.
void add_projection_routes(std::vector<RouteEntry>& routes);

}  // namespace vostrek::graph_server
