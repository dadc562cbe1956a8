// The scripted harness and the failure forwarder that tests of the runtime
// client stand on: what they record, how scripts are chosen and spent, and
// that the forwarder passes the rest through untouched.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http/client.h"
#include "support/http/extract.h"
#include "support/http/tests/live_server.h"
#include "testing/failure_forwarder.h"
#include "testing/scripted_harness.h"
#include "testing/stand_in_server.h"

namespace vostrek::http {
namespace scripted_stand_ins_test {

using namespace std::chrono_literals;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedHarness;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;

// Each request carries the same bearer token, which the tests look for in recorded requests and
// echoed text. The target goes in as given, query and percent-encoding included. Tests that expect
// a timeout shorten the 5 seconds themselves.
ClientRequest call(std::uint16_t port, std::string method, std::string target, std::string body = {}) {
  ClientRequest request;
  request.method = std::move(method);
  request.port = port;
  request.target = std::move(target);
  request.body = std::move(body);
  request.headers = {{"Authorization", "Bearer harness-token"}};
  request.timeout = 5s;
  return request;
}

// Flattens an answer to one string so that a table row needs a single comparison: status, blank,
// body, or "error: " and the message. An answer therefore starts with its three status digits,
// which the forwarder test cuts out of its expected strings.
std::string outcome(const std::expected<ClientResponse, ClientError>& answer) {
  if (!answer) return "error: " + answer.error().message;
  return fmt::format("{} {}", answer->status, answer->body);
}

TEST(ScriptedHarness, RecordsEveryRequestAndAnswersFromItsScripts) {
  ScriptedHarness harness;
  // The last argument is how many requests the script answers. The first admit gets this 201; with
  // it spent, the second and third get the 409 registered next, which has no count and does not
  // run out.
  harness.on(harness_routes::admit, ScriptedAnswer::json(201, R"({"lease":1})"), 1);
  harness.on(harness_routes::admit, ScriptedAnswer::json(409, R"({"error":"busy"})"));
  // A script may also be a function of the recorded request. The doubled braces are fmt's escape
  // for literal ones, so the query ends up inside a JSON object.
  harness.on(harness_routes::approval_events, [](const SeenRequest& seen) {
    return ScriptedAnswer::json(200, fmt::format(R"({{"query":"{}"}})", seen.query));
  });
  harness.on(ScriptedRoute{"GET", "/children/{id}"}, ScriptedAnswer::text(200, "<html>", "text/html"));

  const Client client;
  struct Case {
    ClientRequest request;
    std::string expected;
  };
  // The order of the rows is part of the test: session numbers count up, the single-use admit
  // script is spent by the first lease request, and the checks on recorded requests below go by
  // row index.
  const Case cases[] = {
      // Unscripted sessions open every time; releases succeed; the rest is 404.
      {call(harness.port(), "POST", "/sessions", R"({"threadId":4})"),
       R"(201 {"harnessSessionId":"harness-session-1"})"},
      {call(harness.port(), "POST", "/sessions", R"({"threadId":4})"),
       R"(201 {"harnessSessionId":"harness-session-2"})"},
      {call(harness.port(), "POST", "/sessions/4/execution-leases", "{}"), R"(201 {"lease":1})"},
      {call(harness.port(), "POST", "/sessions/4/execution-leases", "{}"), R"(409 {"error":"busy"})"},
      {call(harness.port(), "POST", "/sessions/4/execution-leases", "{}"), R"(409 {"error":"busy"})"},
      {call(harness.port(), "DELETE", "/sessions/4/execution-leases/a%2Fb"), "200 {}"},
      {call(harness.port(), "GET", "/sessions/4/approval-events?interactionId=9&after=0"),
       R"(200 {"query":"interactionId=9&after=0"})"},
      {call(harness.port(), "GET", "/children/7"), "200 <html>"},
      {call(harness.port(), "POST", "/sessions/4/complete", "{}"),
       R"(404 {"error":{"code":"not_scripted","message":"no script for POST /sessions/4/complete"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(client.send_blocking(c.request)), c.expected) << c.request.target;

  // Each blocking send finishes before the next begins, so the records line up with the rows:
  // seen[i] belongs to cases[i].
  const auto seen = harness.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/sessions");
  EXPECT_EQ(seen[0].bearer, "harness-token");
  EXPECT_EQ(seen[0].body, R"({"threadId":4})");
  // The pattern is recorded even though the test gave this route no script; the harness answers it
  // by default.
  EXPECT_EQ(seen[0].route, harness_routes::open_session.pattern);
  EXPECT_EQ(seen[5].path, "/sessions/4/execution-leases/a%2Fb");  // as sent, still encoded
  EXPECT_EQ(seen[5].route, harness_routes::release.pattern);
  EXPECT_EQ(seen[6].path, "/sessions/4/approval-events");
  EXPECT_EQ(seen[6].query, "interactionId=9&after=0");
  EXPECT_EQ(seen[7].route, "/children/{id}");
  // Selecting by route counts the three lease requests, whichever script answered them, and leaves
  // out the DELETE below the same path.
  EXPECT_EQ(harness.requests(harness_routes::admit).size(), 3u);
  EXPECT_EQ(harness.requests(harness_routes::cancel).size(), 0u);

  // A reset route answers as unscripted again.
  harness.reset(harness_routes::admit);
  // The unlimited 409 is gone as well, and admit has no default answer as opening and releasing
  // do, so it falls to 404.
  EXPECT_EQ(client.send_blocking(call(harness.port(), "POST", "/sessions/4/execution-leases", "{}"))->status, 404u);
}

// The scheme is matched without regard to case and only the token after it is kept. Another scheme
// is recorded as no bearer at all, just like a missing header.
TEST(ScriptedHarness, BearerIsRecordedOnlyForTheBearerScheme) {
  ScriptedHarness harness;
  const Client client;
  struct Case {
    std::vector<ClientHeader> headers;
    std::optional<std::string> bearer;
  };
  const Case cases[] = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer abc"}}, "abc"},
      {{{"Authorization", "Basic YWJj"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = call(harness.port(), "POST", "/sessions", "{}");
    // Replaces the headers that call() filled in, its fixed token included, so the last row really
    // sends no Authorization.
    request.headers = c.headers;
    ASSERT_TRUE(client.send_blocking(request).has_value());
    EXPECT_EQ(harness.requests().back().bearer, c.bearer);
  }
}

TEST(ScriptedHarness, HeldRequestWaitsUntilTheHarnessStopsWithoutHoldingUpOthers) {
  // Held in an optional so that the test can destroy the harness at a chosen point, while a
  // request is still waiting for its answer.
  std::optional<ScriptedHarness> harness(std::in_place);
  harness->on(harness_routes::complete, ScriptedAnswer::hung());
  harness->on(harness_routes::cancel, ScriptedAnswer::json(200, R"({"cancelled":true})").after(50ms));
  const Client client;
  auto held = call(harness->port(), "POST", "/sessions/1/complete", "{}");
  // The answer never comes, so the client's own timeout ends the call; 200ms keeps the test short.
  held.timeout = 200ms;
  const auto timed_out = client.send_blocking(held);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ClientError::Kind::timeout);
  // The held one is still waiting; a delayed answer still comes.
  EXPECT_EQ(outcome(client.send_blocking(call(harness->port(), "POST", "/sessions/1/cancel?completionId=2", "{}"))),
            R"(200 {"cancelled":true})");
  EXPECT_EQ(harness->wait_for(harness_routes::cancel, 1, 5s).size(), 1u);
  // Without a route the count covers all requests: the held complete and the answered cancel make
  // two, so a request is recorded even when it gets no answer.
  EXPECT_EQ(harness->wait_for(2, 5s).size(), 2u);
  harness.reset();  // ends with a request still held
}

// Writes back what reached the upstream, so a test can see that method, path, query, token and
// body came through the forwarder unchanged. X-Upstream marks the answer as the upstream's own,
// and the 404 for "/missing" shows whether an error status is passed on as it is.
boost::asio::awaitable<Response> upstream_echo(Request& request) {
  std::string text = fmt::format("{} {} q={} auth={} body={}", request.method, request.path, request.query,
                                 request.header("Authorization").value_or(""), request.body);
  co_return Response::text(request.path == "/missing" ? 404 : 200, std::move(text)).with_header("X-Upstream", "yes");
}

TEST(FailureForwarder, PassesTheUnscriptedThroughAndAnswersTheScriptedItself) {
  Router router;
  for (const auto* path : {"/api/control/capabilities", "/api/control/temporal-features", "/missing"}) {
    router.get(path, upstream_echo).post(path, upstream_echo).del(path, upstream_echo);
  }
  // Started first because the forwarder needs its port, and declared first so that it outlives the
  // forwarder.
  testing::LiveServer upstream(std::move(router));
  FailureForwarder forwarder(upstream.port());
  const ScriptedRoute features{"GET", "/api/control/temporal-features"};
  const ScriptedRoute capabilities{"POST", "/api/control/capabilities"};
  // Answered by the forwarder alone, once; the upstream does not see this request.
  forwarder.on(features, ScriptedAnswer::json(500, R"({"error":"injected"})"), 1);
  // Unlike on(), rewrite() forwards the request first and then lets the function change the real
  // answer. Only status and body are replaced here, so the upstream's headers still reach the
  // client, as the loop below checks.
  forwarder.rewrite(capabilities, [](const SeenRequest& seen, ScriptedAnswer real) {
    real.status = 201;
    real.body = "minted for " + seen.body + " from " + real.body;
    return real;
  });

  const Client client;
  struct Case {
    ClientRequest request;
    std::string expected;
    // What the upstream answered, which may differ from what the client got: the rewritten POST
    // has 200 here and 201 in its expected text. None means that the forwarder did not ask the
    // upstream.
    std::optional<unsigned> upstream_status;
  };
  const Case cases[] = {
      {call(forwarder.port(), "GET", "/api/control/temporal-features?x=1"), R"(500 {"error":"injected"})",
       std::nullopt},
      // The script was for one request: the next is forwarded.
      {call(forwarder.port(), "GET", "/api/control/temporal-features?x=1"),
       "200 GET /api/control/temporal-features q=x=1 auth=Bearer harness-token body=", 200u},
      {call(forwarder.port(), "DELETE", "/api/control/capabilities", R"({"node":3})"),
       R"(200 DELETE /api/control/capabilities q= auth=Bearer harness-token body={"node":3})", 200u},
      {call(forwarder.port(), "POST", "/api/control/capabilities", "{}"),
       "201 minted for {} from POST /api/control/capabilities q= auth=Bearer harness-token body={}", 200u},
      {call(forwarder.port(), "GET", "/missing"), "404 GET /missing q= auth=Bearer harness-token body=", 404u},
  };
  for (const auto& c : cases) {
    const auto answer = client.send_blocking(c.request);
    EXPECT_EQ(outcome(answer), c.expected) << c.request.method << " " << c.request.target;
    // The injected 500 is skipped, since the upstream had no part in it and so could not have
    // added its header.
    if (answer && c.upstream_status) {
      EXPECT_EQ(answer->header("X-Upstream"), "yes");
      EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  const auto seen = forwarder.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].upstream_status, cases[i].upstream_status) << i;
    // The recorded status is the one sent to the client, taken here from the first three
    // characters of the expected text: "201 minted for ..." gives 201.
    EXPECT_EQ(seen[i].status, std::stoul(cases[i].expected.substr(0, 3))) << i;
  }
  EXPECT_EQ(seen[0].request.route, features.pattern);
  // The path is the same as in the first request, but the script was spent, so no scripted route
  // is recorded for it.
  EXPECT_EQ(seen[1].request.route, "");
  // A scripted route is method and pattern together: the DELETE to the same path is not counted
  // and was not rewritten.
  EXPECT_EQ(forwarder.requests(capabilities).size(), 1u);

  forwarder.reset(capabilities);
  // With the rewrite gone, the upstream's own 200 comes through instead of 201.
  EXPECT_EQ(client.send_blocking(call(forwarder.port(), "POST", "/api/control/capabilities", "{}"))->status, 200u);
}

TEST(FailureForwarder, HangsWhereScriptedAndAnswers502WithoutAnUpstream) {
  Router router;
  router.post("/api/control/capabilities", upstream_echo);
  testing::LiveServer upstream(std::move(router));
  // An optional again, so that this forwarder can be destroyed with its request still held, before
  // the second half of the test.
  std::optional<FailureForwarder> forwarder(std::in_place, upstream.port());
  const ScriptedRoute capabilities{"POST", "/api/control/capabilities"};
  // Forwarded and applied upstream, but the answer never comes back.
  forwarder->rewrite(capabilities, [](const SeenRequest&, ScriptedAnswer) { return ScriptedAnswer::hung(); });
  const Client client;
  auto request = call(forwarder->port(), "POST", "/api/control/capabilities", "{}");
  request.timeout = 200ms;
  const auto held = client.send_blocking(request);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, ClientError::Kind::timeout);
  const auto seen = forwarder->wait_for(capabilities, 1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  // 200 from the upstream next to a status of 0 towards the client is the mark of a lost answer:
  // the request was carried out, but the caller only saw a timeout.
  EXPECT_EQ(seen[0].upstream_status, 200u);
  EXPECT_EQ(seen[0].status, 0u);
  forwarder.reset();

  // Nothing is meant to listen on this port, so forwarding fails. The client still gets a regular
  // answer, a 502 made by the forwarder, rather than a ClientError, and the record has no upstream
  // status.
  FailureForwarder nowhere(vostrek::testing::unused_port());
  const auto answer = client.send_blocking(call(nowhere.port(), "GET", "/api/control/capabilities"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 502u);
  EXPECT_EQ(nowhere.requests().at(0).upstream_status, std::nullopt);
}

}  // namespace scripted_stand_ins_test
}  // namespace vostrek::http
