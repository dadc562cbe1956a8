#pragma once
// The contract every route of the app server keeps: its method, path, body
// limit and handler. The table of every route is startup/route_table.h.
//
// A handler reads its inputs first (path parameters, query, body: refusals
// there are plain text), then runs its credential check (api/auth.h), then
// does its work:
//
//   async::Awaitable<http::Response> capabilities(const state::ApiState& state, http::Request& request) {
//     if (auto checked = authorize_read(state, request); !checked) co_return checked.error().response();
//     ...
//   }
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/state/api_state.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "support/http/router.h"

namespace vostrek::app_server::api {

// Every request sees the one shared state.
using RouteHandler = std::function<async::Awaitable<http::Response>(const state::ApiState&, http::Request&)>;

// A route with a body limit past the default checks its credentials here,
// from the head alone, before a body that may be longer than the default
// limit is read; an answer ends the request.
using LargeBodyCheck = std::function<std::optional<http::Response>(const state::ApiState&, const http::Request&)>;

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
  std::size_t body_limit = http::default_body_limit;
  LargeBodyCheck admit_large_body = {};
  // The handler reads the body itself, frame by frame (http::BodyStream);
  // admit_large_body then runs before every body.
  bool stream_body = false;
  // A read whose client leaves is cancelled (http::RequestContext).
  bool watch_client = false;
};

// The routes over the state, and the static files of the web directory for
// every path that matches none of them.
http::Router router(std::shared_ptr<const state::ApiState> state, const std::vector<RouteEntry>& routes);

}  // namespace vostrek::app_server::api
