#pragma once
// Staging a conversation import (control token; writes, so they run to
// their end when the client leaves):
//   POST "/api/control/conversation-import-stages"                 the stage
//   POST ".../{import_id}/turns"                                    one turn
//   POST ".../{import_id}/visual-asset-contents"                    one asset's bytes
// Each answers {"staged":true}.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> begin_imported_conversation(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> stage_imported_turn(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> stage_imported_visual_asset_content(ServerState state, http::Request& request);

// The three staging routes, in the table's order.
void add_import_staging_routes(std::vector<RouteEntry>& routes);

}  // namespace vostrek::graph_server
