#pragma once
// The three routes that prepare a child completion of an invoke action
// without running it: a user's durable invocation through trusted control,
// an agent's own child completion, and a recursive completion on behalf of
// a parent named by its graph token.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// POST "/api/control/durable-invocations/prepare", control token.
boost::asio::awaitable<http::Response> prepare_user_invocation(ServerState state, http::Request& request);
// POST "/api/graph/completions/prepare", graph token.
boost::asio::awaitable<http::Response> prepare_graph_completion(ServerState state, http::Request& request);
// POST "/api/control/recursive-completions", control token.
boost::asio::awaitable<http::Response> prepare_recursive_completion(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
