#include "app_server/api/route.h"

#include "app_server/api/static_files.h"

namespace vostrek::app_server::api {

http::Router router(std::shared_ptr<const state::ApiState> state, const std::vector<RouteEntry>& routes) {
  http::Router out;
  for (const auto& entry : routes) {
    auto handler = [state, run = entry.handler](http::Request& request) -> boost::asio::awaitable<http::Response> {
      co_return co_await run(*state, request);
    };
    out.add(entry.method, entry.path, std::move(handler), http::RouteOptions{.body_limit = entry.body_limit});
  }
  auto files = [state](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return serve_static_file(state->web_dir, request);
  };
  out.fallback(std::move(files));
  return out;
}

}  // namespace vostrek::app_server::api
