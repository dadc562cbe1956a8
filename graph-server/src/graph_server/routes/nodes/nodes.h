#pragma once
// POST "/api/graph/nodes" creates or revises a draft node of the token's
// interaction under its client key. Under the interaction's asset gate the
// visual-assets service prepares what the node refers to outside the
// graph (its detail package's assets, its artifact's files, its image
// icon), then the writer stores the node with them in one transaction;
// the draft preview is asked for after the gate is released.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> submit_node(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
