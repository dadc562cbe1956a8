#pragma once
// POST "/api/graph/edges": joins two nodes the token's interaction may see
// with a draft edge, idempotent on the client key. Takes no asset gate: an
// edge touches no visual asset.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> create_edge(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
