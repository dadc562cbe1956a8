#pragma once
// GET "/api/control/conversation-imports/{thread_id}/invocations": the
// inert invocations of an imported thread with the rows they resolve to.
#include <boost/asio/awaitable.hpp>

#include "graph_server/state/server_state.h"
#include "support/http/request.h"
#include "support/http/response.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> imported_invocation_presentations(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
