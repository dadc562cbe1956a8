#pragma once
// The contract every route of the graph server keeps: its method, path,
// token class, body limit and handler. The table of every route is
// startup/route_table.h.
//
// A handler reads its inputs first (path parameters, query, headers, body:
// refusals there are plain text), then runs the preamble of api/caller.h,
// which checks the token class declared for the route, then does its work:
//
//   boost::asio::awaitable<http::Response> get_node(ServerState state, http::Request& request) {
//     auto id = http::path_id(request, "id", "NodeId");
//     if (!id) co_return id.error().response();
//     auto writer = co_await caller_writer(state, request);
//     if (!writer) co_return writer.error().response();
//     ... writer->scope().root ...
//   }
//
// and is added to a family's list with its class (a family's handlers and
// their request records live in routes/<family>/):
//
//   routes.push_back({"GET", "/api/graph/nodes/{id}", TokenClass::graph, get_node});
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/api_error.h"
#include "graph_server/state/runtime_authority.h"
#include "graph_server/state/server_state.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "support/http/router.h"

namespace vostrek::graph_server {

enum class TokenClass { none, control, graph };

// Every request gets its own copy of the state.
using RouteHandler = std::function<boost::asio::awaitable<http::Response>(ServerState state, http::Request& request)>;

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  TokenClass token = TokenClass::control;
  RouteHandler handler;
  std::size_t body_limit = http::default_body_limit;
  // Reads and searches that stop when their client leaves.
  bool watch_client = false;
};

// Bodies of the conversation-import staging and visual-asset import routes.
inline constexpr std::size_t import_body_limit = 17 * 1024 * 1024;
// Bodies of the visual-assets operations route.
inline constexpr std::size_t visual_assets_operation_body_limit = 12 * 1024 * 1024;

// The check of the route's declared class: nothing for none and control,
// the token's authority for graph.
[[nodiscard]] std::expected<std::optional<RuntimeAuthority>, ApiError> authorize(const ServerState& state,
                                                                                 const http::Request& request);

// The routes over the state; no layer besides the per-route body limits.
http::Router router(const ServerState& state, const std::vector<RouteEntry>& routes);

}  // namespace vostrek::graph_server
