#pragma once
// The icon routes of a graph session: POST "/api/graph/icons/discover"
// ranks the catalog's symbols and the service's images for a phrase; POST
// "/api/graph/icons/inspect" previews one to eight chosen icons, with an
// optional contact sheet. Both check their request before the token, and
// the scope again after their work.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> discover_icons(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> inspect_icons(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
