#pragma once
// POST "/api/control/interactions": one user turn of a conversation becomes
// an interaction node (created, replayed or claimed), optionally with a
// freshly minted graph capability for it.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> create_interaction(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
