#pragma once
// POST "/api/graph/layers" creates or revises a draft layer of the token's
// interaction under its client key; POST "/api/graph/layers/{id}/discard"
// stops a draft layer that nothing reachable needs. Both hold the
// interaction's asset gate around the write.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> submit_layer(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> discard_layer(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
