/*
 * Checks how a table of route patterns resolves a method and a path: which pattern wins, what the
 * parameters hold, what a known path answers to another method, and which tables are refused. The
 * routing tests register patterns on a Router, call match() and read the RouteMatch it returns. No
 * handler is run, so a route is recognised by its pattern or method. The last test stands apart
 * from routing and checks the headers and bodies that the Response factories produce.
 */
#include "support/http/router.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrek::http {
namespace router_test {

// The label is dropped and the handlers all behave alike, so a test cannot tell routes apart by
// handler; it has to compare the pattern or method of the matched route.
Handler named(std::string) {
  return [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(204); };
}

// "/things/{id}" is registered before "/things/special", and "/a/b/{y}" before "/a/b/x", so a
// router that took the first pattern that fits would fail the precedence test.
Router precedence_router() {
  Router router;
  router.get("/things/{id}", named("thing"));
  router.get("/things/special", named("special"));
  router.get("/a/{x}/c", named("x-c"));
  router.get("/a/b/{y}", named("b-y"));
  router.get("/a/b/x", named("b-x"));
  router.get("/a/{p}/y/{q}", named("p-y-q"));
  router.get("/", named("root"));
  return router;
}

struct Expect {
  std::string path;
  std::string pattern;                   // empty: 404
  std::vector<std::string> values = {};  // decoded parameters in order
};

TEST(Router, FixedSegmentsWinAndParametersFillTheRest) {
  const Router router = precedence_router();
  const std::vector<Expect> table = {
      {"/things/special", "/things/special"},
      {"/things/specials", "/things/{id}", {"specials"}},
      {"/things/7", "/things/{id}", {"7"}},
      {"/a/b/c", "/a/b/{y}", {"c"}},  // fixed "b" first, then its parameter
      {"/a/b/x", "/a/b/x"},
      {"/a/z/c", "/a/{x}/c", {"z"}},
      // The fixed branch "b" has no "y/{q}" below it: the parameter branch serves it.
      {"/a/b/y/1", "/a/{p}/y/{q}", {"b", "1"}},
      {"/", "/"},
      {"/things", ""},
      {"/things/", ""},
      {"/things/7/", ""},
      {"//things/7", ""},
      {"/a//c", ""},
      {"/Things/7", ""},
      {"things/7", ""},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.path);
    const RouteMatch match = router.match("GET", e.path);
    if (e.pattern.empty()) {
      EXPECT_EQ(match.kind, RouteMatch::Kind::not_found);
      continue;
    }
    ASSERT_EQ(match.kind, RouteMatch::Kind::found);
    EXPECT_EQ(match.route->pattern, e.pattern);
    // The whole list is compared, so a value left over from an abandoned branch shows. For
    // "/a/b/y/1", "/a/b/{y}" could take "y" but has no place for "1"; the result must be just "b"
    // and "1".
    std::vector<std::string> values;
    for (const PathParam& p : match.params) values.push_back(p.value);
    EXPECT_EQ(values, e.values);
  }
}

// The order matters for "/files/a%2Fb/raw": matched as sent it has three segments and fits the
// pattern, while decoding first would make four and lose the route.
TEST(Router, ParametersArePercentDecodedAfterMatching) {
  Router router;
  router.get("/files/{name}/raw", named("raw"));
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/files/a%20b/raw", "a b"},
      {"/files/a%2Fb/raw", "a/b"},  // an encoded slash stays inside its segment
      {"/files/a+b/raw", "a+b"},    // '+' is a blank only in query strings
      {"/files/%e2%82%ac/raw", "\xE2\x82\xAC"},
      {"/files/100%/raw", "100%"},  // a lone '%' stays
      {"/files/%zz/raw", "%zz"},
  };
  for (const auto& [path, value] : table) {
    SCOPED_TRACE(path);
    const RouteMatch match = router.match("GET", path);
    ASSERT_EQ(match.kind, RouteMatch::Kind::found);
    ASSERT_EQ(match.params.size(), 1u);
    EXPECT_EQ(match.params[0].name, "name");
    EXPECT_EQ(match.params[0].value, value);
    EXPECT_TRUE(match.params[0].valid_utf8);
  }
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The route is still
  // found, and the flag on the parameter carries the bad encoding to whoever reads it.
  const RouteMatch bad = router.match("GET", "/files/%C3%28/raw");
  ASSERT_EQ(bad.kind, RouteMatch::Kind::found);
  EXPECT_FALSE(bad.params[0].valid_utf8);
  // Fixed segments compare with the path as sent.
  EXPECT_EQ(router.match("GET", "/files/x/r%61w").kind, RouteMatch::Kind::not_found);
}

TEST(Router, AllowListsTheMethodsOfThePathInRegistrationOrder) {
  Router router;
  router.post("/caps", named("mint"));
  router.del("/caps", named("revoke"));
  router.get("/items/{id}", named("get"));
  router.put("/items/{id}", named("put"));

  RouteMatch match = router.match("PUT", "/caps");
  EXPECT_EQ(match.kind, RouteMatch::Kind::method_not_allowed);
  EXPECT_EQ(match.allow, "POST,DELETE");
  // Only GET and PUT are registered for this pattern; HEAD is listed because a GET route serves it
  // too, and it comes right after GET.
  match = router.match("DELETE", "/items/3");
  EXPECT_EQ(match.allow, "GET,HEAD,PUT");
  // A HEAD match hands out the GET route itself, so route->method stays "GET" and only the head
  // flag tells the two apart.
  match = router.match("HEAD", "/items/3");
  ASSERT_EQ(match.kind, RouteMatch::Kind::found);
  EXPECT_TRUE(match.head);
  EXPECT_EQ(match.route->method, "GET");
  // "/caps" has no GET route, so there is nothing to serve HEAD with.
  match = router.match("HEAD", "/caps");
  EXPECT_EQ(match.kind, RouteMatch::Kind::method_not_allowed);
  // Methods are case-sensitive tokens.
  EXPECT_EQ(router.match("post", "/caps").kind, RouteMatch::Kind::method_not_allowed);

  const Response refusal = Router::method_not_allowed("POST,DELETE");
  EXPECT_EQ(refusal.status, 405u);
  EXPECT_EQ(refusal.header("Allow"), "POST,DELETE");
  EXPECT_TRUE(refusal.body.empty());
}

TEST(Router, RouteOptionsTravelWithTheMatch) {
  Router router;
  router.post("/upload/{id}", named("upload"), RouteOptions{.body_limit = 17 * 1024 * 1024, .tag = 3});
  router.post("/plain", named("plain"));
  const RouteMatch upload = router.match("POST", "/upload/1");
  EXPECT_EQ(upload.route->options.body_limit, 17u * 1024 * 1024);
  // The tag is type-erased: 3 was stored as an int, and std::any_cast throws unless exactly that
  // type is named.
  EXPECT_EQ(std::any_cast<int>(upload.route->options.tag), 3);
  const RouteMatch plain = router.match("POST", "/plain");
  EXPECT_EQ(plain.route->options.body_limit, default_body_limit);
  EXPECT_FALSE(plain.route->options.tag.has_value());
}

TEST(Router, TheFallbackTakesOnlyPathsThatMatchNoPattern) {
  Router router;
  router.get("/api/items/{id}", named("item"));
  router.post("/api/items", named("create"));
  router.fallback(named("files"));
  struct Case {
    const char* method;
    const char* path;
    RouteMatch::Kind kind;
    bool fallback;
    bool head;
  };
  const Case cases[] = {
      {"GET", "/index.html", RouteMatch::Kind::found, true, false},
      {"HEAD", "/assets/app.js", RouteMatch::Kind::found, true, true},
      {"DELETE", "/", RouteMatch::Kind::found, true, false},
      {"GET", "/api/items/3", RouteMatch::Kind::found, false, false},
      // A known path keeps its own answer to another method.
      {"GET", "/api/items", RouteMatch::Kind::method_not_allowed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    if (match.kind != RouteMatch::Kind::found) continue;
    // The fallback route is known by its method "*", which is the same whatever method the request
    // used.
    EXPECT_EQ(match.route->method == "*", c.fallback);
    EXPECT_EQ(match.head, c.head);
  }
  // The same path without a fallback is a plain miss.
  EXPECT_EQ(Router().match("GET", "/index.html").kind, RouteMatch::Kind::not_found);
}

TEST(Router, MalformedTablesAreRefusedWhenBuilt) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"GET", "no-slash"}, {"GET", "/a/{id}/b/{id}"}, {"GET", "/a/x{id}"}, {"GET", "/a/{}"}, {"", "/a"},
  };
  for (const auto& [method, pattern] : bad) {
    SCOPED_TRACE(pattern);
    Router router;
    // A fresh router for each entry keeps one refusal from influencing the next. The entries lack
    // a leading slash, repeat a parameter name, put a parameter in part of a segment, leave its
    // name empty, or leave the method empty.
    EXPECT_THROW(router.add(method, pattern, named("x")), std::logic_error);
  }
  Router router;
  router.get("/a/{id}", named("first"));
  // Parameter names do not tell patterns apart: both forms match the same paths, so a second GET
  // is a duplicate. Another method may use its own name, as the POST below does.
  EXPECT_THROW(router.get("/a/{other}", named("second")), std::logic_error);
  EXPECT_NO_THROW(router.post("/a/{other}", named("post")));
}

}  // namespace router_test
}  // namespace vostrek::http

namespace vostrek::http {
namespace router_test {

TEST(Responses, CarryTheirContentTypes) {
  // nlohmann::json keeps object keys sorted by default, so the body starts with "a" and has "code"
  // before "message", whatever order they are written in here.
  const nlohmann::json value = {{"error", {{"message", "m"}, {"code", "c"}}}, {"a", 1}};
  const Response json = Response::json(422, value);
  EXPECT_EQ(json.status, 422u);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, R"({"a":1,"error":{"code":"c","message":"m"}})");

  const Response text = Response::text(400, "Invalid URL: x");
  // Looked up in lower case on purpose: header names compare without regard to case.
  EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
  const Response empty = Response::empty(404);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.body.empty());
}

}  // namespace router_test
}  // namespace vostrek::http
