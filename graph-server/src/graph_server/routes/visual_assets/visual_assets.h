#pragma once
// The routes of the visual-assets service: its registration by the desktop
// host (PUT "/api/control/visual-assets/bridge"), an agent's own operations
// forwarded under its graph token (POST "/api/graph/visual-assets/operations"),
// an agent's default scope (GET "/api/graph/visual-assets/scope") and the app
// server's check of imported content (POST
// "/api/control/visual-assets/imports/validate").
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> register_visual_assets_bridge(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> visual_assets_operation(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> visual_assets_scope(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> validate_visual_asset_import(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
