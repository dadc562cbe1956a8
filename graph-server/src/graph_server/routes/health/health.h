#pragma once
// The liveness probe and the two feature reports: read-only, and none of
// them touches the graph database.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> health(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_temporal_features(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_interaction_features(ServerState state, http::Request& request);

// GET "/health", "/api/control/temporal-features", "/api/control/interaction-features".
void add_health_routes(std::vector<RouteEntry>& routes);

}  // namespace vostrek::graph_server
