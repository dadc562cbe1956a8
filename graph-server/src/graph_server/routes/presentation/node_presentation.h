#pragma once
// A node's presentation, for the agent of an interaction allowed to add
// navigation to it (graph token):
//
// GET "/api/graph/nodes/{id}/presentation": the node, its presentation
// revision and its actions, in one read transaction; every object of the
// answer has its members sorted.
//
// POST "/api/graph/nodes/{id}/presentation": stages a full replacement of
// the node's authored detail against the revision the agent read. Holds
// the interaction's asset gate throughout: the grant is checked before the
// visual-assets service prepares the package's assets, and again with
// every rule of the staging in the one write transaction that stores the
// interaction's pending presentation of the node. The node itself changes
// only when the completion's current moves on. Answers {"staged":true}.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> get_node_presentation(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> stage_node_presentation(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
