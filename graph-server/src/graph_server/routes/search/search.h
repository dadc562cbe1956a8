#pragma once
// POST "/api/graph/search": the agent's read-only query of the graph in
// "vostrek.graph-query 1". The body's preflight comes before the token;
// then the search grant, the reader's permit, the target bound to it, and
// the query run in a task of its own that the request's departure cancels.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> search(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
