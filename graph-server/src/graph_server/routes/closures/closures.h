#pragma once
// The accepted closures of interactions, for the app server's exports and
// annotation snapshots: one interaction's, written as its record, or a
// whole conversation's at once with the durable invocations between them.
// Neither takes a writer, so neither creates a completion scope.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// GET "/api/control/interactions/{id}/accepted-closure", control token.
boost::asio::awaitable<http::Response> accepted_closure(ServerState state, http::Request& request);
// POST "/api/control/accepted-closures", control token.
boost::asio::awaitable<http::Response> accepted_closures(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
