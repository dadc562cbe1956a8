/*
 * Reports liveness and feature switches from constants and server state alone, and appends the
 * routes for these reports to the caller's table.
 */
#include "graph_server/routes/health/health.h"

#include "graph_server/api/caller.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

// Both parameters are unnamed because the answer depends on neither; it shows that the process
// responds, not that the database works.
boost::asio::awaitable<http::Response> health(ServerState, http::Request&) {
  co_return http::Response::json_text(200, R"({"ok":true,"service":"vostrek-graph"})");
}

boost::asio::awaitable<http::Response> control_temporal_features(ServerState state, http::Request& request) {
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  co_return http::Response::json_text(200, json::write_text(state.temporal_features));
}

// The body is a fixed text, so unlike the temporal report it does not vary with server state.
boost::asio::awaitable<http::Response> control_interaction_features(ServerState state, http::Request& request) {
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  co_return http::Response::json_text(200, R"({"interactionGraph":true})");
}

// The token class here goes with the check inside each control handler; change the two together.
void add_health_routes(std::vector<RouteEntry>& routes) {
  routes.push_back({"GET", "/health", TokenClass::none, health});
  routes.push_back({"GET", "/api/control/temporal-features", TokenClass::control, control_temporal_features});
  routes.push_back({"GET", "/api/control/interaction-features", TokenClass::control, control_interaction_features});
}

}  // namespace vostrek::graph_server
