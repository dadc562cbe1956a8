// The route contract as the router installs it: a large-body route's
// credential check sees the shared state before any body is read.
#include "app_server/api/route.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "app_server/api/auth.h"

namespace vostrek::app_server::api {
namespace router_test {

// Builds routers from route lists and inspects what match returns, without running a handler or a
// server. A route with its own body limit and credential check must come back with both in its
// options. The installed check is called first without and then with the session cookie, and a
// route that names neither must show the default limit and no check.
TEST(Router, ALargeBodyRouteChecksItsCredentialsOverTheSharedState) {
  const std::string token(40, 'w');
  auto state = std::make_shared<state::ApiState>(state::ApiState{
      .auth = state::DesktopSessionAuthenticator(token, std::nullopt),
      .origin = "http://127.0.0.1:1",
  });
  // Present because a route needs a handler; the test never calls it.
  auto handler = [](const state::ApiState&, http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::empty(204);
  };
  // Returns a response to refuse the request and nullopt to let its body be read, the reverse of
  // authorize_write, where a value means success.
  auto check = [](const state::ApiState& state, const http::Request& request) -> std::optional<http::Response> {
    if (auto checked = authorize_write(state, request); !checked) return checked.error().response();
    return std::nullopt;
  };
  // After the handler come the body limit, 256 MiB or 268435456 bytes, and the check. The plain
  // route further down leaves both out.
  const auto router = api::router(state, {{"PUT", "/api/uploads", handler, 256 * 1024 * 1024, check}});
  const auto match = router.match("PUT", "/api/uploads");
  // An ASSERT, since match.route is dereferenced from here on.
  ASSERT_EQ(match.kind, http::RouteMatch::Kind::found);
  EXPECT_EQ(match.route->options.body_limit, 256u * 1024 * 1024);
  ASSERT_TRUE(match.route->options.admit_large_body);

  http::Request request;
  request.method = "PUT";
  // The installed function takes the request alone although check also wants the state: the router
  // has already supplied its own.
  const auto refused = match.route->options.admit_large_body(request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401u);
  // The same request, now with the cookie. It has no Origin header, so the cross-site guard has
  // nothing to object to.
  request.headers.push_back({"Cookie", "vostrek_control=" + token});
  EXPECT_FALSE(match.route->options.admit_large_body(request).has_value());

  // Ordinary routes keep the default limit and read their bodies first.
  const auto plain_router = api::router(state, {{"POST", "/api/things", handler}});
  const auto plain = plain_router.match("POST", "/api/things");
  EXPECT_EQ(plain.route->options.body_limit, http::default_body_limit);
  EXPECT_FALSE(plain.route->options.admit_large_body);
}

}  // namespace router_test
}  // namespace vostrek::app_server::api
