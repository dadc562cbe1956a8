#pragma once
// POST "/api/graph/actions": adds an action to the token's draft graph, or
// revises the interaction's draft action with the same client key. Holds
// the interaction's asset gate from before the writer is built until the
// write has returned, so an image icon is prepared and pinned without
// another asset change of the interaction in between.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> add_action(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
