#pragma once
// Finalising a staged conversation import, for the app server's import
// service: the receipt of the finalised import, or the finalisation's error.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

// POST "/api/control/conversation-import-stages/{import_id}/finalize",
// control token, body ignored.
boost::asio::awaitable<http::Response> finalize_imported_conversation(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
