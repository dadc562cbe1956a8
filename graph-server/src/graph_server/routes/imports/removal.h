#pragma once
// DELETE "/api/control/conversation-imports": removes an import, staged or
// finalized, with its thread's graph; answers {"removed":true} whether or
// not an import had that id.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph_server/state/server_state.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct RemoveImportRequest {
  std::string import_id;
};

boost::asio::awaitable<http::Response> remove_imported_conversation(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server

namespace vostrek::json {

// Other members are ignored; an empty id is read as it stands.
template <>
struct Shape<graph_server::RemoveImportRequest> {
  using T = graph_server::RemoveImportRequest;
  static constexpr std::string_view name = "RemoveImportRequest";
  static constexpr auto members = json::members(json::required("importId", &T::import_id));
};

}  // namespace vostrek::json
