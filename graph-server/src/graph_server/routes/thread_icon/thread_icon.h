#pragma once
// POST "/api/graph/thread-icon" (graph token): the agent proposes a catalog
// symbol for its conversation's thread. The first resolvable proposal of
// the interaction is kept; the answer says only whether the name resolved.
// Image icons cannot be proposed.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> propose_thread_icon(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
