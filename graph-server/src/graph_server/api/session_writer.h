#pragma once
// The graph writer that a graph token's session acts through.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "graph/interaction_handle.h"
#include "graph_server/api/api_error.h"
#include "graph_server/api/runtime_authority.h"

namespace vostrek::http {
struct Request;
}

namespace vostrek::graph_server {

struct ServerState;

// The writer of the session's interaction under the session's epoch. Builds
// only: whether the authority still holds is each operation's check.
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> session_writer(const ServerState& state,
                                                                                   const RuntimeAuthority& session);

// The trusted control side's writer of an interaction (taking it may set up
// the interaction's completion scope).
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> control_writer(const ServerState& state,
                                                                                   graph::NodeId interaction);

// A graph route's caller as a writer: the route's token check, then the
// writer of the session it names.
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> caller_writer(const ServerState& state,
                                                                                  const http::Request& request);

}  // namespace vostrek::graph_server
