#pragma once
// Moving a completion's current and reading back what moved it.
//
// POST "/api/graph/current/transitions" (graph token): the agent advances,
// returns or stops its completion's current (failing it is trusted
// control's). POST "/api/control/interactions/{id}/current/transitions"
// (control token): trusted control stops or fails it. POST
// "/api/control/interactions/{id}/current/receipts" (control token): the
// receipt of a transition already committed under an operation key.
//
// The transitions hold the interaction's asset gate from before the
// fingerprint pins (advance, return) or the pause until the answer is
// built; the ending kinds are fenced by the visual-assets lifecycle.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> transition_current(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_transition_current(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_current_receipt(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
