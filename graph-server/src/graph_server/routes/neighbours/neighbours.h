#pragma once
// The graph reads with which an agent walks around what it is looking at
// (graph token, read-only, cancelled with their client):
//   GET "/api/graph/nodes/{id}/neighbors"      {"nodes": [GraphNode]}
//   GET "/api/graph/actions/{id}/invocations"  {"invocations": [GraphInvocation]}
//   GET "/api/graph/history"                   CompletionHistoryPage
//   GET "/api/graph/nodes/{id}/input"          HistoricalInteractionInput
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> neighbors(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> get_action_invocations(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> completion_history(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> historical_interaction_input(ServerState state, http::Request& request);

// The four, in the table's order.
void add_neighbour_routes(std::vector<RouteEntry>& routes);

}  // namespace vostrek::graph_server
