#include "graph_server/api/route.h"

#include <any>
#include <stdexcept>

#include "graph_server/api/auth.h"

namespace vostrek::graph_server {

std::expected<std::optional<RuntimeAuthority>, ApiError> authorize(const ServerState& state,
                                                                   const http::Request& request) {
  const auto* token = std::any_cast<TokenClass>(&request.route_tag);
  // A route without a class is a fault of the table, never an open door.
  if (token == nullptr) throw std::logic_error("route has no token class");
  switch (*token) {
    case TokenClass::none:
      return std::nullopt;
    case TokenClass::control:
      if (auto checked = require_bearer(request, *state.control_token); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      return std::nullopt;
    case TokenClass::graph: {
      auto authority = session(state, request);
      if (!authority) return std::unexpected(std::move(authority.error()));
      return std::optional<RuntimeAuthority>(*authority);
    }
  }
  throw std::logic_error("unknown token class");
}

http::Router router(const ServerState& state, const std::vector<RouteEntry>& routes) {
  http::Router out;
  for (const auto& route : routes) {
    // Not a coroutine itself: the handler's frame takes its own copy of the
    // state, so nothing here must outlive the call.
    http::Handler handler = [state, handler = route.handler](http::Request& request) {
      return handler(state, request);
    };
    out.add(route.method, route.path, std::move(handler),
            http::RouteOptions{.body_limit = route.body_limit, .tag = route.token, .watch_client = route.watch_client});
  }
  return out;
}

}  // namespace vostrek::graph_server
