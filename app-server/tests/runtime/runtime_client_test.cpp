// The runtime client's request verb against stand-in peers: what each
// endpoint sends, how an answer is read against its one expected status,
// the per-request limits and answer bounds, and the bounded retry.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "graph_records/graph_server_process.h"
#include "support/async/blocking_pool.h"
#include "testing/stand_in_server.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::runtime_client_test {

using namespace std::chrono_literals;
using runtime::runtime_any_success;
using runtime::RuntimeClient;
using runtime::RuntimeDeadline;
using runtime::RuntimeEndpoint;
using runtime::RuntimeError;
using runtime::RuntimePeer;
using runtime::RuntimeResult;
using runtime::RuntimeRetry;
using vostrek::testing::RecordedRequest;
using vostrek::testing::ScriptedReply;
using vostrek::testing::StandInServer;

// The two tokens differ so that a recorded bearer tells which peer's credential the client picked.
constexpr std::string_view graph_token = "graph-token";
constexpr std::string_view harness_token = "harness-token";

// Runs one call to its end on a private event loop.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // Each call gets a loop of its own, so nothing left over from one request can run during the
  // next.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr fault) {
        // An exception rethrown from the completion handler leaves through io.run(), so the test
        // sees the real fault and the empty optional below is not read.
        if (fault) std::rethrow_exception(fault);
      });
  io.run();
  return std::move(*out);
}

// The graph server at the stand-in's root, the harness service under its
// "/h/".
RuntimeClient client_for(const StandInServer& peer) {
  // Both base URLs point at one server and differ only in the "/h/" prefix. The recorded target
  // therefore shows which base a request was resolved against. Timeouts and pauses keep the
  // client's defaults unless a test changes them.
  RuntimeClient client;
  client.graph_url = *runtime::loopback_url(peer.url("/"), "graph");
  client.harness_url = *runtime::loopback_url(peer.url("/h/"), "harness");
  client.graph_control_token = graph_token;
  client.harness_control_token = harness_token;
  return client;
}

// The reason phrase is a mere filler, since the tests judge answers by status and body.
ScriptedReply json_reply(unsigned status, std::string_view body) {
  return ScriptedReply::answer(status, "X", body, {{"Content-Type", "application/json"}});
}

// Folds both outcomes into one string, so a table needs a single column for either. The "value "
// and "error " prefixes keep a returned value from matching an error text.
std::string outcome(const RuntimeResult<nlohmann::json>& result) {
  return result ? "value " + runtime::compact_json(*result) : "error " + result.error().to_string();
}

// A record written through its table, members in declaration order.
struct Unsorted {
  // The declaration order b, a is the reverse of name order. Were the two alike, the test could
  // not tell a body written from the member table from one with sorted keys.
  int b = 1;
  std::string a = "x";
};

}  // namespace vostrek::app_server::runtime_client_test

namespace vostrek::json {
// A specialization has to be declared in the namespace of its primary template, which is why the
// test namespace is closed above and reopened below. The order given to members() is the order on
// the wire: b, then a.
template <>
struct Shape<app_server::runtime_client_test::Unsorted> {
  using T = app_server::runtime_client_test::Unsorted;
  static constexpr std::string_view name = "Unsorted";
  static constexpr auto members = json::members(json::required("b", &T::b), json::required("a", &T::a));
};
}  // namespace vostrek::json

namespace vostrek::app_server::runtime_client_test {

TEST(RuntimeClientRequests, EachEndpointSendsItsMethodPathTokenAndBody) {
  StandInServer peer([](const RecordedRequest&) { return json_reply(200, R"({"ok":true})"); });
  const RuntimeClient client = client_for(peer);

  struct Case {
    std::string_view name;
    // The call is wrapped in a function so that its request is made when the row's turn comes, not
    // while the table is being built. The lambdas hold the client by reference, so it must outlive
    // the table.
    std::function<runtime::RuntimeTask<nlohmann::json>()> call;
    std::string_view method;
    std::string_view target;
    std::string_view bearer;
    std::string_view body;  // empty: no body and no content type
  };
  const std::vector<Case> cases = {
      {"graph control read", [&] { return client.request({.path = "api/control/temporal-features"}); }, "GET",
       "/api/control/temporal-features", graph_token, ""},
      {"a value passed through, members in name order",
       [&] {
         // The value is written here with token first but arrives with node first, because a
         // nlohmann::json object keeps its keys sorted by name.
         return client.request(
             {.method = "DELETE", .path = "api/control/capabilities", .retry = RuntimeRetry::idempotent},
             nlohmann::json{{"token", "t"}, {"node", 4}});
       },
       "DELETE", "/api/control/capabilities", graph_token, R"({"node":4,"token":"t"})"},
      {"harness read with its own limit",
       [&] {
         return client.request({.peer = RuntimePeer::harness,
                                .path = "sessions/7/approval-events?interactionId=3&after=0",
                                .deadline = RuntimeDeadline::limit(1s)});
       },
       "GET", "/h/sessions/7/approval-events?interactionId=3&after=0", harness_token, ""},
      {"a record under a capability, members in table order",
       [&] {
         // The capability takes the place of the graph control token as bearer. The body comes
         // from the member table, so b stays ahead of a.
         return client.request({.method = "POST", .path = "api/graph/search", .capability = "capability-token"},
                               Unsorted{});
       },
       "POST", "/api/graph/search", "capability-token", R"({"b":1,"a":"x"})"},
      {"harness post without a deadline",
       [&] {
         return client.request(
             {.peer = RuntimePeer::harness, .method = "POST", .path = "sessions", .deadline = RuntimeDeadline::none()},
             nlohmann::json{{"threadId", 7}});
       },
       "POST", "/h/sessions", harness_token, R"({"threadId":7})"},
      {"idempotent post per attempt",
       [&] {
         // The capability replaces the harness token just as it does the graph token. The null
         // member must reach the peer as null and not be dropped.
         return client.request({.peer = RuntimePeer::harness,
                                .method = "POST",
                                .path = "sessions",
                                .retry = RuntimeRetry::idempotent,
                                .deadline = RuntimeDeadline::per_attempt(),
                                .phase = "graph interaction creation",
                                .capability = "other-token"},
                               nlohmann::json{{"k", nullptr}});
       },
       "POST", "/h/sessions", "other-token", R"({"k":null})"},
      {"post within a deadline",
       [&] {
         return client.request({.peer = RuntimePeer::harness,
                                .method = "POST",
                                .path = "sessions",
                                .deadline = RuntimeDeadline::within(5s),
                                .phase = "phase"},
                               nlohmann::json{{"k", 1}});
       },
       "POST", "/h/sessions", harness_token, R"({"k":1})"},
      {"an encoded segment appended after resolution",
       [&] {
         // The suffix carries an encoded slash. It must arrive as %2F, since a decoded one would
         // split the segment into two path parts and name another resource.
         return client.request({.path = "api/control/nodes/3/detail-assets/", .suffix = "a%2Fb?metadataOnly=true"});
       },
       "GET", "/api/control/nodes/3/detail-assets/a%2Fb?metadataOnly=true", graph_token, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto result = run(c.call());
    EXPECT_EQ(outcome(result), R"(value {"ok":true})") << c.name;
    // The server keeps its records across rows, so after row i there must be exactly i + 1 of
    // them. A larger count would mean that a call was sent twice, a smaller one that it was not
    // sent.
    const auto seen = peer.wait_for(i + 1, 2s);
    ASSERT_EQ(seen.size(), i + 1) << c.name;
    const RecordedRequest& request = seen.back();
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.target, c.target) << c.name;
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(c.bearer)) << c.name;
    EXPECT_EQ(request.header("Host"), peer.url("").substr(std::string_view("http://").size())) << c.name;
    EXPECT_EQ(request.body, c.body) << c.name;
    // A request without a body must not announce a type for one, so the header has to be absent
    // here rather than empty.
    EXPECT_EQ(request.header("Content-Type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
        << c.name;
    // Nothing of the app server's own beside the bearer and the body's type.
    EXPECT_FALSE(request.header("Idempotency-Key").has_value()) << c.name;
  }
}

// The body is read as a value only when the status is the expected one. Otherwise the call fails
// as a remote error that carries the status and the body, or null where the body is not JSON.
TEST(RuntimeClientRequests, AnswersAreReadAgainstTheOneExpectedStatus) {
  struct Case {
    std::string_view name;
    unsigned status;
    std::string_view body;
    std::uint16_t expected_status;
    std::string_view outcome;
  };
  // A success status is not enough by itself: 201 fails where 200 is expected, and the reverse.
  // With runtime_any_success a 201 passes and a 302 fails. A 204 passes the status check but still
  // fails, because its empty body cannot be decoded.
  const std::vector<Case> cases = {
      {"expected status, members sorted", 200, R"({"b":1,"a":[1,{"d":2,"c":3}]})", 200,
       R"(value {"a":[1,{"c":3,"d":2}],"b":1})"},
      {"expected 201", 201, R"({"id":1})", 201, R"(value {"id":1})"},
      {"a repeated member keeps its last value", 200, R"({"a":1,"a":2})", 200, R"(value {"a":2})"},
      {"expected status, empty body", 200, "", 200,
       "error runtime successful response body could not be decoded: the body is empty"},
      {"expected status, HTML body", 200, "<html></html>", 200,
       "error runtime successful response body could not be decoded: the body is not JSON"},
      {"409 with the graph server's error body", 409, R"({"error":{"message":"m","code":"revision_conflict"}})", 200,
       R"(error runtime request failed with HTTP 409: {"error":{"code":"revision_conflict","message":"m"}})"},
      {"502 with an HTML body", 502, "<html><body>Bad gateway</body></html>", 200,
       "error runtime request failed with HTTP 502: null"},
      {"404 with an empty body", 404, "", 200, "error runtime request failed with HTTP 404: null"},
      {"another success status", 201, "{}", 200, "error runtime request failed with HTTP 201: {}"},
      {"200 where 201 is expected", 200, R"({"id":1})", 201, R"(error runtime request failed with HTTP 200: {"id":1})"},
      {"201 where any success is expected", 201, R"({"id":1})", runtime_any_success, R"(value {"id":1})"},
      {"204 where any success is expected, no body", 204, "", runtime_any_success,
       "error runtime successful response body could not be decoded: the body is empty"},
      {"302 where any success is expected", 302, "{}", runtime_any_success,
       "error runtime request failed with HTTP 302: {}"},
  };
  StandInServer peer([&](const RecordedRequest& request) {
    // The last path segment is the row's index, so the server looks up its answer from the request
    // alone: "/api/control/case/5" gets row 5.
    const std::size_t index = std::stoul(request.target.substr(request.target.rfind('/') + 1));
    return json_reply(cases.at(index).status, cases.at(index).body);
  });
  const RuntimeClient client = client_for(peer);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "api/control/case/" + std::to_string(i);
    if (c.expected_status == 200) {
      // The read leaves the endpoint's status at its default, which is 200, so only rows that
      // expect 200 can be tried this way. The post below names the status and so covers all rows.
      EXPECT_EQ(outcome(run(client.request({.path = path}))), c.outcome) << c.name << " (get)";
    }
    // Has no deadline and sends a capability, so the same table also shows that reading an answer
    // does not depend on the verb, the limit or the bearer.
    const RuntimeEndpoint post{.method = "POST",
                               .path = path,
                               .status = c.expected_status,
                               .deadline = RuntimeDeadline::none(),
                               .capability = "t"};
    EXPECT_EQ(outcome(run(client.request(post, nlohmann::json::object()))), c.outcome) << c.name << " (post)";
  }
  // The error keeps the status and the body whole for callers that look at
  // "/error/code".
  auto conflict = run(client.request({.path = "api/control/case/5"}));
  // Row 5 of the table is the 409 with a JSON error body. A row inserted before it would shift the
  // index, and this part would then ask for a different answer.
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().remote_status(), 409);
  EXPECT_EQ(conflict.error().remote_body()->at(nlohmann::json::json_pointer("/error/code")), "revision_conflict");
}

// One time limit covers the whole exchange, and how far the answer had come decides the kind of
// error. Without a head it is an Http timeout. After a 200 head it is a decode failure, and after
// any other head tried here a Remote error with that status.
TEST(RuntimeClientRequests, ThePerRequestLimitEndsAHungOrUnfinishedAnswer) {
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    // Compared with the start of the error's debug string, which opens with the variant's name.
    std::string_view variant;
    bool timeout;
  };
  // The head arrives, the body never ends.
  const std::string cut_ok = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\"";
  // The head promises 50 bytes but only the 4 bytes {"a" follow, so the client goes on waiting for
  // the other 46.
  const std::string cut_error = "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\n{\"a\"";
  // The flag true keeps the connection open after the text is sent. Closing it would end the body
  // early and the time limit would not be what is tested. Only the row without any head counts as
  // a timeout; the other two report what the head already told.
  const std::vector<Case> cases = {
      {"no answer at all", ScriptedReply::silence(), "Http", true},
      {"expected status, body cut off", ScriptedReply{cut_ok, true}, "ResponseDecode", false},
      {"another status, body cut off", ScriptedReply{cut_error, true}, "Remote", false},
  };
  for (const Case& c : cases) {
    StandInServer peer([&](const RecordedRequest&) { return c.reply; });
    RuntimeClient client = client_for(peer);
    // Shortens the client-wide limit, which the plain read below uses because its endpoint names
    // no deadline.
    client.request_timeout = 100ms;
    const auto result = run(client.request({.path = "api/control/x"}));
    ASSERT_FALSE(result.has_value()) << c.name;
    const RuntimeError& error = result.error();
    EXPECT_EQ(error.debug_string().substr(0, c.variant.size()), c.variant) << c.name << ": " << error.debug_string();
    EXPECT_EQ(error.is_timeout(), c.timeout) << c.name;
    if (c.variant == "Remote") {
      EXPECT_EQ(error.remote_status(), 500);
      // The status had arrived and is kept, while the half-read body is given up as null instead
      // of turning the failure into a decode error.
      EXPECT_TRUE(error.remote_body()->is_null());
    }
    // A limit of the endpoint's own ends it alike.
    const auto harness = run(client.request(
        {.peer = RuntimePeer::harness, .path = "sessions/1", .deadline = RuntimeDeadline::limit(100ms)}));
    ASSERT_FALSE(harness.has_value());
    EXPECT_EQ(harness.error().debug_string().substr(0, c.variant.size()), c.variant) << c.name;
  }
}

// The answer limit belongs to the endpoint: one and the same body is refused under the default and
// accepted under a larger bound.
TEST(RuntimeClientRequests, AnAnswerOverItsLimitFailsAsUndecodable) {
  // The string value alone is as long as the limit, and the 8 bytes of JSON around it push the
  // body over. It is well-formed, so its size is the only ground for refusal.
  const std::string large = R"({"a":")" + std::string(runtime::runtime_answer_limit, 'x') + R"("})";
  StandInServer peer([&](const RecordedRequest&) { return json_reply(200, large); });
  const RuntimeClient client = client_for(peer);
  const auto control = run(client.request({.path = "api/control/interactions/4"}));
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().to_string(),
            "runtime successful response body could not be decoded: the answer's body is larger than allowed");
  // A closure's read takes the export file's bound.
  const auto closure = run(client.request(
      {.path = "api/control/interactions/4/accepted-closure", .answer_limit = runtime::runtime_graph_answer_limit}));
  ASSERT_TRUE(closure.has_value()) << closure.error().to_string();
  // The value comes back at its full length, so the larger bound lets the answer through uncut.
  EXPECT_EQ(closure->at("a").get_ref<const std::string&>().size(), runtime::runtime_answer_limit);
}

// A header value cannot hold control characters. The client has to notice this itself and fail as
// Http, for the control token as well as for a capability passed with the endpoint.
TEST(RuntimeClientRequests, ATokenThatCannotBeAHeaderFailsBeforeAnythingIsSent) {
  StandInServer peer([](const RecordedRequest&) { return json_reply(200, "{}"); });
  RuntimeClient client = client_for(peer);
  // The line break would end the Authorization header early and turn the rest of the token into a
  // header of its own.
  client.graph_control_token = "graph\r\nX-Injected: 1";
  const auto result = run(client.request({.path = "api/control/x"}));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().get_if<RuntimeError::Http>(), nullptr);
  // The token begins with this word, so finding it in the error text would mean that the token's
  // content had leaked into a message.
  EXPECT_EQ(result.error().to_string().find("graph"), std::string::npos) << "the token is never shown";
  const auto capability =
      run(client.request({.method = "POST", .path = "api/graph/x", .capability = std::string("a\x01")}, Unsorted{}));
  ASSERT_FALSE(capability.has_value());
  EXPECT_NE(capability.error().get_if<RuntimeError::Http>(), nullptr);
  // Checked once after both calls: neither bad token may lead to a request.
  EXPECT_TRUE(peer.requests().empty());
}

// An absolute URL may be given as a path, but only on the graph server's own origin. Otherwise the
// control token would be sent to some other server.
TEST(RuntimeClientRequests, APathOffTheGraphServersOriginIsRefusedAsUrl) {
  StandInServer peer([](const RecordedRequest&) { return json_reply(200, "{}"); });
  const RuntimeClient client = client_for(peer);
  const std::string other =
      "http://127.0.0.1:" + std::to_string(vostrek::testing::unused_port()) + "/api/graph/assets/1";
  const auto result = run(client.request({.path = other}));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().get_if<RuntimeError::Url>(), nullptr) << result.error().to_string();
  // This check must come before the last call, which does reach the server and would leave a
  // record.
  EXPECT_TRUE(peer.requests().empty());
  // On its own origin an absolute URL is taken.
  EXPECT_TRUE(run(client.request({.path = peer.url("/api/graph/assets/1")})).has_value());
}

// A base URL built without the loopback rule, on a scheme the HTTP client
// cannot send to, is refused as Url before anything is sent.
TEST(RuntimeClientRequests, ABaseTheHttpClientCannotSendToIsRefusedAsUrl) {
  StandInServer peer([](const RecordedRequest&) { return json_reply(200, "{}"); });
  RuntimeClient client = client_for(peer);
  // Dropping the first 4 characters removes "http" and keeps "://" with host and port. The result
  // is the same address under https.
  client.graph_url = *runtime::parse_url("https" + peer.url("/").substr(4));
  const auto result = run(client.request({.path = "api/control/x"}));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().get_if<RuntimeError::Url>(), nullptr) << result.error().to_string();
  EXPECT_NE(result.error().to_string().find("only http URLs are supported"), std::string::npos)
      << result.error().to_string();
  EXPECT_TRUE(peer.requests().empty());
}

// A peer whose answers follow a script per attempt: the n-th request gets
// the n-th reply, the last reply repeats.
struct ScriptedPeer {
  // The handler captures this, so the object must stay where it was built. The count is declared
  // before the server so that it exists before the first request can arrive and outlives the
  // server on destruction. It is atomic because requests may be handled on a thread other than the
  // test's.
  explicit ScriptedPeer(std::vector<ScriptedReply> replies)
      : server([this, replies = std::move(replies)](const RecordedRequest&) {
          const std::size_t n = count++;
          // Clamps the index to the last reply: with two replies, requests 0, 1, 2 and 3 get
          // replies 0, 1, 1 and 1. The list must hold at least one reply.
          return replies.at(std::min(n, replies.size() - 1));
        }) {}
  std::atomic<std::size_t> count{0};
  StandInServer server;
};

// A retry is worthwhile only while the peer has given no verdict. An HTTP error status is a
// verdict, so 409 and 500 end the call at once. Hung, closed and unreadable attempts are repeated,
// up to four in all.
TEST(RuntimeClientRetry, RetriesOnlyTimeoutsUnreadableAnswersAndTransportFailures) {
  const ScriptedReply ok = json_reply(200, R"({"ok":1})");
  const ScriptedReply empty_ok = json_reply(200, "");
  const ScriptedReply closed{"", false};  // the connection closes without an answer
  struct Case {
    std::string_view name;
    std::vector<ScriptedReply> replies;
    std::size_t attempts;
    std::string_view outcome;
  };
  // The 409 and 500 rows have a good answer waiting as the next reply. A mistaken retry would thus
  // show twice, as a value instead of the error and as a second request. The row with three closed
  // connections uses the last attempt allowed.
  const std::vector<Case> cases = {
      {"first attempt succeeds", {ok}, 1, R"(value {"ok":1})"},
      {"hung peer: four attempts",
       {ScriptedReply::silence()},
       4,
       "error runtime control request timed out during graph interaction creation"},
      {"a hung attempt, then an answer", {ScriptedReply::silence(), ok}, 2, R"(value {"ok":1})"},
      {"unreadable answers, then an answer", {empty_ok, empty_ok, ok}, 3, R"(value {"ok":1})"},
      {"unreadable every time",
       {empty_ok},
       4,
       "error runtime successful response body could not be decoded: the body is empty"},
      {"closed connections, then an answer", {closed, closed, closed, ok}, 4, R"(value {"ok":1})"},
      {"409: one attempt",
       {json_reply(409, R"({"error":{"code":"conflict"}})"), ok},
       1,
       R"(error runtime request failed with HTTP 409: {"error":{"code":"conflict"}})"},
      {"500: one attempt", {json_reply(500, "oops"), ok}, 1, "error runtime request failed with HTTP 500: null"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.replies);
    RuntimeClient client = client_for(peer.server);
    // The limit applies to each attempt and not to the whole call, so the row that hangs every
    // time can still reach its fourth attempt.
    client.attempt_timeout = 100ms;
    const auto result = run(client.request({.method = "POST",
                                            .path = "api/control/interactions",
                                            .retry = RuntimeRetry::idempotent,
                                            .deadline = RuntimeDeadline::per_attempt(),
                                            .phase = "graph interaction creation"},
                                           nlohmann::json{{"n", 1}}));
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
    // The outcome alone would not show how often the peer was asked, so the recorded requests are
    // counted too.
    const auto seen = peer.server.wait_for(c.attempts, 2s);
    EXPECT_EQ(seen.size(), c.attempts) << c.name;
    // Each attempt must carry the complete body again, not an empty or partly consumed one.
    for (const RecordedRequest& request : seen) EXPECT_EQ(request.body, R"({"n":1})") << c.name;
  }
}

// An empty 200 makes every attempt fail as soon as it is answered, so the gaps between arrivals
// come almost wholly from the pauses.
TEST(RuntimeClientRetry, PausesGrowWithTheAttemptNumber) {
  ScriptedPeer peer({json_reply(200, "")});
  RuntimeClient client = client_for(peer.server);
  // The pauses are then at least 150, 300 and 450 ms long, far enough apart to show that they
  // grow.
  client.retry_pause = 150ms;
  const auto result = run(client.request({.method = "POST",
                                          .path = "api/control/x",
                                          .retry = RuntimeRetry::idempotent,
                                          .deadline = RuntimeDeadline::per_attempt(),
                                          .phase = "phase"},
                                         nlohmann::json::object()));
  ASSERT_FALSE(result.has_value());
  const auto seen = peer.server.wait_for(4, 2s);
  ASSERT_EQ(seen.size(), 4u);
  // Lower bounds only: each pause is at least attempt × the pause unit.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // The gap before request i is compared with i pause units: between the third and the fourth
    // request, i is 3 and the bound is 450 ms.
    EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, client.retry_pause * static_cast<int>(i)) << i;
  }
}

// No server records anything here, so the number of attempts is worked out from the time the call
// took.
TEST(RuntimeClientRetry, RefusedConnectionsEndAsHttpAfterFourAttempts) {
  RuntimeClient client;
  // A port on which nothing listens refuses the connection at once, so the attempts themselves add
  // little to the measured time.
  client.graph_url =
      *runtime::loopback_url("http://127.0.0.1:" + std::to_string(vostrek::testing::unused_port()), "graph");
  // The pauses come to 200 + 400 + 600 = 1200 ms. A fourth pause of 800 ms would bring the total
  // to 2000 ms, which is why the bounds below are these two numbers.
  client.retry_pause = 200ms;
  const auto start = std::chrono::steady_clock::now();
  const auto result = run(client.request({.method = "POST",
                                          .path = "api/control/x",
                                          .retry = RuntimeRetry::idempotent,
                                          .deadline = RuntimeDeadline::none()},
                                         nlohmann::json::object()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().get_if<RuntimeError::Http>(), nullptr) << result.error().to_string();
  // Three pauses of 1, 2 and 3 units lie between four attempts; a fifth
  // attempt would add a pause of 4 more.
  EXPECT_GE(took, 1200ms);
  // The upper bound leaves 800 ms for slow machines. A smaller pause unit would narrow that margin
  // in step.
  EXPECT_LT(took, 2000ms);
}

// A post with a deadline that runs out is reported by its phase, so the message says which step of
// the work was cut short.
TEST(RuntimeClientRetry, ARacedPostEndsAsTimeoutWithItsPhase) {
  StandInServer peer([](const RecordedRequest&) { return ScriptedReply::silence(); });
  const RuntimeClient client = client_for(peer);
  // The phase is copied into the timeout's text. The deadline bounds the call as a whole, in
  // contrast to per_attempt().
  const RuntimeEndpoint activation{.method = "POST",
                                   .path = "api/control/interactions/4/activate",
                                   .deadline = RuntimeDeadline::within(100ms),
                                   .phase = "graph capability activation"};
  const auto result = run(client.request(activation, nlohmann::json::object()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "runtime control request timed out during graph capability activation");
  EXPECT_TRUE(result.error().is_timeout());
  // Without a deadline of its own the same post is a plain request: a 409
  // is Remote.
  StandInServer refusing([](const RecordedRequest&) { return json_reply(409, "{}"); });
  const RuntimeClient other = client_for(refusing);
  const auto refused = run(
      other.request({.method = "POST", .path = "x", .deadline = RuntimeDeadline::none()}, nlohmann::json::object()));
  // The status must come through unchanged, and no phase is needed on this path.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().remote_status(), 409);
}

// A copy of the client shares the HTTP client but holds its own tokens. Changing the copy's token
// must not affect the original, and the copy's next request must use the new one.
TEST(RuntimeClientRequests, ClonesShareOneHttpClient) {
  StandInServer peer([](const RecordedRequest&) { return json_reply(200, "{}"); });
  const RuntimeClient client = client_for(peer);
  RuntimeClient clone = client;
  EXPECT_EQ(clone.http_client, client.http_client);
  clone.graph_control_token = "changed";
  EXPECT_EQ(client.graph_control_token, graph_token);
  EXPECT_TRUE(run(clone.request({.path = "api/control/x"})).has_value());
  EXPECT_EQ(peer.wait_for(1, 2s).back().header("Authorization"), "Bearer changed");
}

}  // namespace vostrek::app_server::runtime_client_test

namespace vostrek::app_server::runtime_client_open_test {

using namespace std::chrono_literals;
using runtime::runtime_any_success;
using runtime::RuntimeClient;
using runtime::RuntimeError;
using vostrek::testing::RecordedRequest;
using vostrek::testing::ScriptedReply;
using vostrek::testing::StandInServer;

// The smallest catalog that opens: the known schema version and no configurations. Tests use it
// when the catalog is not their subject.
constexpr std::string_view empty_catalog = R"({"schemaVersion":1,"configurations":[]})";

// Puts a catalog's text on disk for one test. The path is derived from the directory, so the
// directory must stay declared first; both are ready before the constructor's body writes. The
// stream closes at the end of the constructor, so the text is on disk before anything reads it.
struct CatalogFile {
  explicit CatalogFile(std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  vostrek::testing::TempDir dir{"runtime-open"};
  std::filesystem::path path = dir / "harness-configurations.json";
};

// Gives the bare error text without a prefix, so table rows can state either "opened" or the
// message itself.
std::string open_outcome(const runtime::RuntimeResult<RuntimeClient>& opened) {
  return opened ? "opened" : opened.error().to_string();
}

// Most rows hold two faults at once, and the expected error belongs to the one that is checked
// earlier. The order is tokens, then catalog, then graph URL, then harness URL.
TEST(RuntimeClientOpen, RefusesInOrderTokensCatalogThenUrls) {
  const std::string port = std::to_string(vostrek::testing::unused_port());
  const std::string graph = "http://127.0.0.1:" + port;
  const std::string harness = "http://127.0.0.1:" + port + "/h/";
  struct Case {
    std::string_view name;
    std::string graph_url;
    std::string harness_url;
    std::string_view harness_token;
    // Absent means a path where no file exists, which fails as Io. That differs from a file that
    // exists but cannot be parsed, which fails as Json.
    std::optional<std::string_view> catalog;  // none: no file at all
    std::string_view variant;
    std::string_view text;  // empty: only the variant is checked
  };
  // A catalog can fail in three ways: missing is Io, the lone brace is Json, and schema version 2
  // parses but is refused as Configuration. In the loopback row the harness URL is bad as well,
  // yet the message names the graph, so the graph URL is checked first.
  const std::vector<Case> cases = {
      {"equal tokens before the missing catalog", "localhost", "x", "graph-token", std::nullopt, "Configuration",
       "runtime configuration error: graph and harness control tokens must be distinct"},
      {"missing catalog before a bad URL", "localhost", harness, "harness-token", std::nullopt, "Io", ""},
      {"unreadable catalog before a bad URL", "http://localhost:1", harness, "harness-token", "{", "Json", ""},
      {"refused catalog before a bad URL", "http://localhost:1", harness, "harness-token",
       R"({"schemaVersion":2,"configurations":[]})", "Configuration", ""},
      {"graph URL by the loopback rule", "http://localhost:4000", "https://127.0.0.1:1", "harness-token", empty_catalog,
       "Configuration", "runtime configuration error: graph runtime URL must use authenticated 127.0.0.1 HTTP"},
      {"graph URL that is not one", "graph", harness, "harness-token", empty_catalog, "Url", ""},
      {"harness URL by the loopback rule", graph, "http://127.0.0.1:80/", "harness-token", empty_catalog,
       "Configuration", "runtime configuration error: harness runtime URL must use authenticated 127.0.0.1 HTTP"},
      // Nothing listens: every feature off, and the client opens.
      {"graph server not listening", graph, harness, "harness-token", empty_catalog, "", "opened"},
  };
  for (const Case& c : cases) {
    // Declared outside the branch below so that the file and its directory still exist while the
    // client is being opened.
    std::optional<CatalogFile> file;
    std::filesystem::path path = "/nonexistent/harness-configurations.json";
    if (c.catalog) {
      file.emplace(*c.catalog);
      path = file->path;
    }
    const auto opened = runtime_client_test::run(
        RuntimeClient::open(c.graph_url, c.harness_url, "graph-token", std::string(c.harness_token), path.string()));
    // An empty variant marks a row that is expected to open. There is no error to inspect then, so
    // the remaining checks are skipped.
    if (c.variant.empty()) {
      EXPECT_EQ(open_outcome(opened), c.text) << c.name;
      continue;
    }
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().debug_string().substr(0, c.variant.size()), c.variant)
        << c.name << ": " << opened.error().debug_string();
    if (!c.text.empty()) {
      EXPECT_EQ(opened.error().to_string(), c.text) << c.name;
    }
    // An error may say that the tokens clash, but it must not print them.
    EXPECT_EQ(opened.error().to_string().find("graph-token"), std::string::npos) << c.name;
  }
}

// With a pool given, reading the catalog must still yield the parsed result, and a failed read
// must come back as an ordinary Io error.
TEST(RuntimeClientOpen, ReadsTheCatalogOnTheBlockingPool) {
  async::BlockingPool pool(1);
  runtime::RuntimeOpenBounds bounds;
  // Only the pool's address is stored, so the pool has to live until both opens below have
  // finished.
  bounds.blocking = &pool;
  bounds.feature_timeout = 100ms;
  // With nothing listening the feature requests fail, yet the client opens. The test can thus look
  // at the catalog alone.
  const std::string graph = "http://127.0.0.1:" + std::to_string(vostrek::testing::unused_port());
  // The unavailable entry gives the catalog content that can be recognised, so the checks below
  // cannot be met by an empty default.
  const CatalogFile file(R"({"schemaVersion":1,"configurations":[],"unavailableConfigurations":[)"
                         R"({"name":"later","reason":{"code":"missing","message":"Not installed."}}]})");
  const auto opened = runtime_client_test::run(
      RuntimeClient::open(graph, graph + "/h/", "graph-token", "harness-token", file.path.string(), bounds));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_NE(opened->catalog, nullptr);
  EXPECT_TRUE(opened->catalog->configurations.empty());
  EXPECT_EQ(opened->catalog->unavailable_configurations.count("later"), 1u);
  // A clone shares the catalog and the HTTP client.
  const RuntimeClient clone = *opened;
  EXPECT_EQ(clone.catalog, opened->catalog);
  EXPECT_EQ(clone.http_client, opened->http_client);

  // The same bounds and pool serve a second open. Its directory exists and only the file is
  // absent, so the failure is about the file.
  const auto missing = runtime_client_test::run(
      RuntimeClient::open(graph, graph, "graph-token", "harness-token", (file.dir / "absent.json").string(), bounds));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().get_if<RuntimeError::Io>(), nullptr) << missing.error().to_string();
}

// Opening asks the graph server two questions in a fixed order, temporal features first, and
// treats their failures differently. A missing or hung temporal route means defaults, but an error
// status or a malformed answer ends the opening. An interaction route that fails in any of the
// ways tried here only leaves that feature off.
TEST(RuntimeClientOpen, LearnsTheGraphServersFeatures) {
  const ScriptedReply not_found = ScriptedReply::answer(404, "Not Found", R"({"error":{"code":"not_found"}})");
  const auto json = [](unsigned status, std::string_view body) {
    return ScriptedReply::answer(status, "X", body, {{"Content-Type", "application/json"}});
  };
  constexpr std::string_view all_on =
      R"({"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":true,)"
      R"("invokeResolution":true,"providerRecursion":false})";
  // Mirrors the JSON above, where every flag but providerRecursion is true. That one stays at its
  // default, so the two must be changed together.
  graph::TemporalFeatureConfig on;
  on.schema_read = on.root_current_write = on.projection_ui = on.invoke_resolution = true;
  const graph::TemporalFeatureConfig defaults;
  struct Case {
    std::string_view name;
    ScriptedReply temporal;
    ScriptedReply interaction;
    std::string_view outcome;
    graph::TemporalFeatureConfig features{};
    bool interaction_graph = false;
    bool features_missing = false;
  };
  // Only the row with both routes missing expects features_missing. A hung, failed or malformed
  // interaction answer leaves it false, so a server without the route stays distinct from one that
  // has it but answered badly. The text "true" does not switch the feature on.
  const std::vector<Case> cases = {
      {"both routes missing", not_found, not_found, "opened", defaults, false, true},
      {"both answered", json(200, all_on), json(200, R"({"interactionGraph":true})"), "opened", on, true, false},
      {"temporal hung, interaction hung", ScriptedReply::silence(), ScriptedReply::silence(), "opened", defaults, false,
       false},
      {"interaction flag as a text", not_found, json(200, R"({"interactionGraph":"true"})"), "opened", defaults, false,
       false},
      {"interaction answer not JSON", not_found, json(200, "<html>"), "opened", defaults, false, false},
      {"interaction route fails", not_found, json(500, "{}"), "opened", defaults, false, false},
      {"temporal route fails", json(500, R"({"error":{"code":"internal"}})"), not_found,
       R"(runtime request failed with HTTP 500: {"error":{"code":"internal"}})"},
      {"temporal answer of the wrong shape", json(200, R"({"configVersion":1})"), not_found,
       "missing field `schemaRead`"},
      {"temporal answer empty", json(200, ""), not_found,
       "runtime successful response body could not be decoded: the body is empty"},
  };
  const CatalogFile file(empty_catalog);
  for (const Case& c : cases) {
    // Any target other than the temporal route gets the interaction reply. The exact second target
    // is therefore checked further down and not here.
    StandInServer graph([&](const RecordedRequest& request) {
      return request.target == "/api/control/temporal-features" ? c.temporal : c.interaction;
    });
    runtime::RuntimeOpenBounds bounds;
    // Bounds each of the two feature requests, so the row in which both hang is over quickly.
    bounds.feature_timeout = 100ms;
    const auto opened = runtime_client_test::run(RuntimeClient::open(graph.url("/"), graph.url("/h/"), "graph-token",
                                                                     "harness-token", file.path.string(), bounds));
    ASSERT_EQ(open_outcome(opened), c.outcome) << c.name;
    const auto seen = graph.requests();
    // A row that fails on the temporal answer may stop after one request, so only the first is
    // required at this point.
    ASSERT_GE(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].target, "/api/control/temporal-features") << c.name;
    for (const RecordedRequest& request : seen) EXPECT_EQ(request.header("Authorization"), "Bearer graph-token");
    // A refused opening leaves no client to look at; its message was already compared above.
    if (!opened) continue;
    // Exactly two, also in the rows where a route hangs or fails: feature requests are not
    // repeated.
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[1].target, "/api/control/interaction-features") << c.name;
    EXPECT_EQ(opened->temporal_features, c.features) << c.name;
    EXPECT_EQ(opened->interaction_graph_enabled, c.interaction_graph) << c.name;
    EXPECT_EQ(opened->interaction_features_missing, c.features_missing) << c.name;
    EXPECT_FALSE(opened->personal_presentation_supported);
    // The 100 ms given for the feature requests must not carry over into the opened client, whose
    // own request limit stays at 5 seconds.
    EXPECT_EQ(opened->request_timeout, std::chrono::seconds(5));
    EXPECT_EQ(opened->graph_url.text, graph.url("/"));
    EXPECT_EQ(opened->harness_url.text, graph.url("/h/"));
    ASSERT_NE(opened->catalog, nullptr);
  }
}

// A well-formed feature answer of 64 MiB is refused while it arrives,
// never held whole, and the start ends.
TEST(RuntimeClientOpen, AFeatureAnswerOverItsBoundEndsTheStart) {
  // The features are complete and valid and the padding is one more member, so nothing but the
  // size can cause the refusal. 64 << 20 is 67,108,864 bytes of padding alone.
  const std::string features = R"({"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":true,)"
                               R"("invokeResolution":true,"providerRecursion":false,"padding":")" +
                               std::string(64 << 20, 'x') + R"("})";
  StandInServer graph([&](const RecordedRequest&) {
    return ScriptedReply::answer(200, "OK", features, {{"Content-Type", "application/json"}});
  });
  const CatalogFile file(empty_catalog);
  const auto opened = runtime_client_test::run(
      RuntimeClient::open(graph.url("/"), graph.url("/h/"), "graph-token", "harness-token", file.path.string()));
  // Unlike a hung or missing temporal route, an oversized answer does not fall back to defaults:
  // the opening itself fails.
  EXPECT_EQ(open_outcome(opened),
            "runtime successful response body could not be decoded: the answer's body is larger than allowed");
}

}  // namespace vostrek::app_server::runtime_client_open_test

namespace vostrek::app_server::runtime_client_graph_test {

using runtime::RuntimeClient;

// Runs the client against a real graph server process instead of scripted replies, to show that
// the routes, token and error shape assumed by the tests above hold there too.
TEST(RuntimeClientAgainstGraphServer, OpensAndReadsWithTheControlToken) {
  const testing::GraphServerProcess graph({});
  // Port 0 is not one a client can connect to, so the test stops here instead of failing later
  // with a misleading network error.
  ASSERT_NE(graph.port(), 0);
  vostrek::testing::TempDir dir("runtime-open-graph");
  {
    // The inner block closes the stream, which writes the text out before the client reads the
    // file.
    std::ofstream out(dir / "catalog.json", std::ios::binary);
    out << R"({"schemaVersion":1,"configurations":[]})";
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(graph.port());
  // The harness URL only has to pass the loopback rule. Both feature requests go to the graph
  // server, so opening does not need a harness that answers.
  const auto opened = runtime_client_test::run(RuntimeClient::open(base, "http://127.0.0.1:1/",
                                                                   std::string(testing::graph_control_token),
                                                                   "harness-token", (dir / "catalog.json").string()));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // The features are the graph server's own, as its route gives them.
  const auto direct = graph.control("GET", "/api/control/temporal-features");
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->status, 200);
  // The same route is read directly and decoded into the same type, so the test does not depend on
  // which features this server has switched on.
  const auto features = runtime::read_answer<graph::TemporalFeatureConfig>(nlohmann::json::parse(direct->body));
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(opened->temporal_features, *features);
  EXPECT_FALSE(opened->interaction_features_missing);

  // A refusal arrives as Remote with the graph server's error body whole.
  const auto missing = runtime_client_test::run(opened->request({.path = "api/control/interactions/999999/current"}));
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().remote_status().has_value()) << missing.error().to_string();
  EXPECT_GE(*missing.error().remote_status(), 400);
  EXPECT_TRUE(missing.error().remote_body()->at(nlohmann::json::json_pointer("/error/code")).is_string())
      << missing.error().to_string();

  // Another token is refused by the server, not by the client.
  RuntimeClient stranger = *opened;
  // Only the copy's token changes. It is well-formed as a header, so the client sends it and the
  // 401 must come from the server.
  stranger.graph_control_token = "not-the-control-token";
  const auto refused = runtime_client_test::run(stranger.request({.path = "api/control/temporal-features"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().remote_status(), 401) << refused.error().to_string();
}

}  // namespace vostrek::app_server::runtime_client_graph_test
