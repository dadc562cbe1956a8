/*
 * Binds each route entry to the shared state and registers it with its limits and flags, then
 * sends unmatched paths to the static files.
 */
#include "app_server/api/route.h"

#include <boost/asio/awaitable.hpp>
#include "app_server/api/static_files.h"

namespace vostrek::app_server::api {

http::Router router(std::shared_ptr<const state::ApiState> state, const std::vector<RouteEntry>& routes) {
  http::Router out;
  for (const auto& entry : routes) {
    // A coroutine lambda keeps its captures in the closure, not in the frame, so the stored
    // handler must outlive every request it is serving.
    auto handler = [state, run = entry.handler](http::Request& request) -> boost::asio::awaitable<http::Response> {
      co_return co_await run(*state, request);
    };
    http::RouteOptions options{.body_limit = entry.body_limit};
    options.stream_body = entry.stream_body;
    options.watch_client = entry.watch_client;
    // Wrapped only when set: a lambda around an empty check would look like a real one and throw
    // when called.
    if (entry.admit_large_body) {
      options.admit_large_body = [state, check = entry.admit_large_body](const http::Request& request) {
        return check(*state, request);
      };
    }
    out.add(entry.method, entry.path, std::move(handler), std::move(options));
  }
  auto files = [state](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return serve_static_file(state->web_dir, request);
  };
  out.fallback(std::move(files));
  return out;
}

}  // namespace vostrek::app_server::api
