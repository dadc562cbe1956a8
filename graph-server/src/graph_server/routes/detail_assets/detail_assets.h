#pragma once
// The stored and the service's detail assets: POST
// "/api/graph/detail-assets/resolve" passes logical asset ids to the
// visual-assets service under the token's completion authority and answers
// its result unchanged; GET
// "/api/control/nodes/{node_id}/detail-assets/{asset_id}" serves an
// accepted node's stored asset, its bytes checked against their digest.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> resolve_detail_assets(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_detail_asset(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
