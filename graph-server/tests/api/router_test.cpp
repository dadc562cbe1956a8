// The route table from outside (health and feature routes, token classes,
// unknown paths and methods) and the wiring of token classes into handlers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "graph_server/api/route.h"
#include "fixtures/running_server.h"
#include "graph_server/startup/state_setup.h"
#include "graph_server/state/session_map.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server {
namespace api_router_test {

using testing::test_control_token;
using namespace std::chrono_literals;

const std::string unauthorized = R"({"error":{"code":"unauthorized","message":"A valid bearer token is required."}})";

TEST(RouteTable, EveryRequestGetsItsExactAnswer) {
  auto server = testing::RunningServer::start({"--temporal-schema-read"});
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  const std::string control = "Authorization: Bearer " + std::string(test_control_token);

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string allow;  // expected "Allow" header, when not empty
  };
  const Case cases[] = {
      {"health without a header", "GET", "/health", {}, 200, R"({"ok":true,"service":"vostrek-graph"})", ""},
      {"health with a wrong token",
       "GET",
       "/health",
       {"Authorization: Bearer nope"},
       200,
       R"({"ok":true,"service":"vostrek-graph"})",
       ""},
      {"health with the control token",
       "GET",
       "/health",
       {control},
       200,
       R"({"ok":true,"service":"vostrek-graph"})",
       ""},
      {"temporal features",
       "GET",
       "/api/control/temporal-features",
       {control},
       200,
       R"({"configVersion":1,"schemaRead":true,"rootCurrentWrite":false,"projectionUi":false,)"
       R"("invokeResolution":false,"providerRecursion":false})",
       ""},
      {"interaction features",
       "GET",
       "/api/control/interaction-features",
       {control},
       200,
       R"({"interactionGraph":true})",
       ""},
      {"control route without a header", "GET", "/api/control/temporal-features", {}, 401, unauthorized, ""},
      {"control route with another token",
       "GET",
       "/api/control/interaction-features",
       {"Authorization: Bearer 2f1c1e0a-5d7e-4a36-9a55-1a2b3c4d5e6f"},
       401,
       unauthorized,
       ""},
      {"lower-case scheme",
       "GET",
       "/api/control/temporal-features",
       {"authorization: bearer " + std::string(test_control_token)},
       401,
       unauthorized,
       ""},
      {"two blanks",
       "GET",
       "/api/control/temporal-features",
       {"Authorization: Bearer  " + std::string(test_control_token)},
       401,
       unauthorized,
       ""},
      {"non-ASCII byte", "GET", "/api/control/temporal-features", {control + "\xc3\xa9"}, 401, unauthorized, ""},
      {"right token in the second header only",
       "GET",
       "/api/control/interaction-features",
       {"Authorization: Bearer wrong", control},
       401,
       unauthorized,
       ""},
      {"right token in the first of two headers",
       "GET",
       "/api/control/interaction-features",
       {control, "Authorization: Bearer wrong"},
       200,
       R"({"interactionGraph":true})",
       ""},
      {"trailing slash", "GET", "/health/", {}, 404, "", ""},
      {"unknown path", "GET", "/api/control/nothing-here", {control}, 404, "", ""},
      {"POST to health", "POST", "/health", {}, 405, "", "GET"},
      {"POST to temporal features", "POST", "/api/control/temporal-features", {control}, 405, "", "GET"},
      {"DELETE to interaction features", "DELETE", "/api/control/interaction-features", {control}, 405, "", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request(c.method, c.target, c.headers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(answer->header("content-type"), "application/json");
    }
    if (!c.allow.empty()) {
      ASSERT_TRUE(answer->header("allow").has_value());
      EXPECT_NE(answer->header("allow")->find(c.allow), std::string::npos) << *answer->header("allow");
    }
  }
  server.process->close_stdin();
  EXPECT_EQ(server.process->wait(), (testing::ExitStatus{0, std::nullopt}));
}

// A handler that reports what the check of its route's class decided.
boost::asio::awaitable<http::Response> report(ServerState state, http::Request& request) {
  auto authority = authorize(state, request);
  if (!authority) co_return authority.error().response();
  if (!*authority) co_return http::Response::text(200, "passed");
  co_return http::Response::text(200, "interaction " + (*authority)->interaction.to_string());
}

TEST(RouteTable, EachRouteChecksTheTokenClassItIsDeclaredWith) {
  vostrek::testing::TempDir dir("vostrek-routes");
  auto database = graph::GraphDatabase::open_with_index(dir / "g.sqlite3", std::make_shared<graph::NoSearchIndex>());
  ASSERT_TRUE(database.has_value());
  auto state = make_server_state(std::move(*database), std::string(test_control_token));
  state.capabilities.sessions->bind("graph-token", RuntimeAuthority{graph::NodeId::unchecked(42), 1, {}});
  const std::vector<RouteEntry> entries = {
      {"GET", "/open", TokenClass::none, report},
      {"GET", "/control", TokenClass::control, report},
      {"GET", "/graph", TokenClass::graph, report},
  };
  const auto table = router(state, entries);

  struct Case {
    std::string path;
    std::string bearer;  // empty: no header
    int status;
    std::string body;
  };
  const std::string control(test_control_token);
  const std::string invalid =
      R"({"error":{"code":"invalid_capability","message":"This graph capability is unknown or expired."}})";
  const Case cases[] = {
      {"/open", "", 200, "passed"},
      {"/open", "graph-token", 200, "passed"},
      {"/control", control, 200, "passed"},
      {"/control", "graph-token", 401, unauthorized},
      {"/control", "", 401, unauthorized},
      {"/graph", "graph-token", 200, "interaction 42"},
      {"/graph", control, 401, invalid},
      {"/graph", "", 401, R"({"error":{"code":"unauthorized","message":"A graph capability token is required."}})"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.bearer);
    const auto match = table.match("GET", c.path);
    ASSERT_EQ(match.kind, http::RouteMatch::Kind::found);
    http::Request request;
    request.method = "GET";
    request.path = c.path;
    request.route_tag = match.route->options.tag;
    if (!c.bearer.empty()) request.headers.push_back({"Authorization", "Bearer " + c.bearer});
    auto answered = boost::asio::co_spawn(io, match.route->handler(request), boost::asio::use_future);
    io.restart();
    io.run();
    const auto response = answered.get();
    EXPECT_EQ(response.status, static_cast<unsigned>(c.status));
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(RouteTable, BodyLimitsTravelWithTheRoutes) {
  vostrek::testing::TempDir dir("vostrek-routes");
  auto database = graph::GraphDatabase::open_with_index(dir / "g.sqlite3", std::make_shared<graph::NoSearchIndex>());
  ASSERT_TRUE(database.has_value());
  const auto state = make_server_state(std::move(*database), std::string(test_control_token));
  const std::vector<RouteEntry> entries = {
      {"POST", "/default", TokenClass::control, report},
      {"POST", "/imports", TokenClass::control, report, import_body_limit},
  };
  const auto table = router(state, entries);
  EXPECT_EQ(table.match("POST", "/default").route->options.body_limit, 2u * 1024 * 1024);
  EXPECT_EQ(table.match("POST", "/imports").route->options.body_limit, 17825792u);
  EXPECT_EQ(visual_assets_operation_body_limit, 12582912u);
}

}  // namespace api_router_test
}  // namespace vostrek::graph_server
