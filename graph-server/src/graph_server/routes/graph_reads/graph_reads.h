#pragma once
// The agent's plain reads of its own graph with its graph token: its
// completion's state, its input, one node, layer or action, and its
// accepted output. Each read runs in one read transaction that begins with
// the authority check, so a token whose epoch was replaced, or whose
// completion has ended, answers 422 "authority_generation_expired"; only
// the output stays readable after the end, while the epoch is current.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// GET "/api/graph/current", behind the server's and the completion's
// root-current-write switches.
boost::asio::awaitable<http::Response> graph_current(ServerState state, http::Request& request);
// GET "/api/graph/input".
boost::asio::awaitable<http::Response> interaction_input(ServerState state, http::Request& request);
// GET "/api/graph/nodes/{id}", answered as {"node"}.
boost::asio::awaitable<http::Response> get_node(ServerState state, http::Request& request);
// GET "/api/graph/layers/{id}", the resolved layer unwrapped.
boost::asio::awaitable<http::Response> get_layer(ServerState state, http::Request& request);
// GET "/api/graph/actions/{id}", answered as {"action"}.
boost::asio::awaitable<http::Response> get_action(ServerState state, http::Request& request);
// GET "/api/graph/nodes/{id}/output": only the caller's own interaction.
boost::asio::awaitable<http::Response> completion_output(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
