/*
 * Runs the HTTP client against a scripted local server and checks the answer, or the kind of error
 * and the status that comes with it. Typically a test gives the server a reply lambda, builds a
 * request for that server's URL, sends it through send_async or send_blocking and inspects the
 * expected value that comes back. The tests hold an error to carrying a status once the answer's
 * head has been read, and none before that. The last test opens no connection and checks how a URL
 * is split.
 */
#include "support/http/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "testing/coroutines.h"
#include "testing/stand_in_server.h"

namespace vostrek::http {
namespace client_test {

using namespace std::chrono_literals;
using testing::StandInServer;
using Clock = std::chrono::steady_clock;

// Runs one request on a fresh event loop, as a coroutine would.
std::expected<ClientResponse, ClientError> send_async(ClientRequest request) {
  boost::asio::io_context io;
  // Empty until the coroutine stores the outcome. run() returns when the loop has no work left, so
  // the value is there to be moved out on the last line.
  std::optional<std::expected<ClientResponse, ClientError>> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    Client client;
    // The request is this function's own copy, so moving it leaves the caller's object whole and a
    // test can send the same request again.
    result = co_await client.send(std::move(request));
  });
  io.run();
  return std::move(*result);
}

// The URL must be one that ClientRequest::to accepts, because the result is dereferenced after the
// check. The test of refused URLs calls ClientRequest::to itself.
ClientRequest request_to(const std::string& method, const std::string& url) {
  auto request = ClientRequest::to(method, url);
  EXPECT_TRUE(request.has_value()) << url;
  return *std::move(request);
}

TEST(HttpClientExchange, SendsTheRequestAndReadsTheWholeAnswer) {
  StandInServer server([](const testing::RecordedRequest& request) {
    return testing::ScriptedReply::answer(201, "Created", "echo:" + request.body, {{"X-Answer", "yes"}});
  });
  auto request = request_to("POST", server.url("/api/things?limit=3"));
  // Host and Content-Length are not set here, yet the server is checked for both below, so the
  // client has to add them.
  request.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  request.timeout = 5s;

  const auto answer = send_async(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->reason, "Created");
  EXPECT_EQ(answer->body, R"(echo:{"a":1})");
  // The reply spells it "X-Answer", so this holds only if names are matched without regard to
  // case.
  EXPECT_EQ(answer->header("x-answer"), "yes");
  EXPECT_EQ(answer->header("missing"), std::nullopt);

  // Taken before the blocking call below, so the count of 1 covers the first exchange alone.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/things?limit=3");
  EXPECT_EQ(seen[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  // The blocking form makes the same exchange.
  const auto blocking = Client{}.send_blocking(request);
  ASSERT_TRUE(blocking.has_value()) << blocking.error().message;
  EXPECT_EQ(blocking->body, answer->body);
}

TEST(HttpClientExchange, DeadlineEndsAnExchangeWithAServerThatNeverAnswers) {
  StandInServer server([](const testing::RecordedRequest&) { return testing::ScriptedReply::silence(); });
  auto request = request_to("GET", server.url("/slow"));
  request.timeout = 200ms;

  for (const bool blocking : {false, true}) {
    const auto start = Clock::now();
    const auto answer = blocking ? Client{}.send_blocking(request) : send_async(request);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(answer.has_value()) << blocking;
    EXPECT_EQ(answer.error().kind, ClientError::Kind::timeout);
    EXPECT_EQ(answer.error().status, std::nullopt);
    // The lower bound shows that the client really waited, with 10ms of slack under the 200ms
    // deadline. The upper bound shows that it gave up by itself.
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 2s);
  }
}

TEST(HttpClientExchange, DeadlineWhileTheBodyIsReadKeepsTheStatus) {
  StandInServer server([](const testing::RecordedRequest&) {
    // The head is whole and promises 100 bytes, but 10 follow. The client knows the status 409 by
    // the time the 200ms run out, and the timeout error must keep it.
    return testing::ScriptedReply{"HTTP/1.1 409 Conflict\r\nContent-Length: 100\r\n\r\n0123456789", true};
  });
  auto request = request_to("GET", server.url("/"));
  request.timeout = 200ms;
  const auto answer = send_async(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::timeout);
  EXPECT_EQ(answer.error().status, 409u);
}

TEST(HttpClientExchange, RefusedConnectionIsAConnectError) {
  auto request = request_to("GET", fmt::format("http://127.0.0.1:{}/", testing::unused_port()));
  request.timeout = 2s;
  const auto start = Clock::now();
  const auto answer = send_async(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::connect);
  // Well under the 2s timeout, so the error comes from the refusal and not from the deadline.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(HttpClientExchange, BodyLimitRefusesLargerAnswers) {
  StandInServer server([](const testing::RecordedRequest& request) {
    // The path carries the wanted size: "/1001" becomes 1001 and yields a body of that many bytes.
    const auto size = std::stoul(request.target.substr(1));
    return testing::ScriptedReply::answer(200, "OK", std::string(size, 'x'));
  });
  struct Case {
    std::size_t body;
    std::optional<std::uint64_t> limit;
    bool accepted;
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000, 1001 do not. Zero is a real limit
  // that lets an empty body through, unlike nullopt.
  const Case cases[] = {
      {1000, 1000, true},
      {1001, 1000, false},
      {0, 0, true},
      {1, 0, false},
      {3 * 1024 * 1024, std::nullopt, true},  // no limit: larger than Beast's own default
  };
  for (const auto& c : cases) {
    auto request = request_to("GET", server.url(fmt::format("/{}", c.body)));
    request.body_limit = c.limit;
    request.timeout = 5s;
    const auto answer = send_async(request);
    EXPECT_EQ(answer.has_value(), c.accepted) << c.body;
    if (answer) {
      EXPECT_EQ(answer->body.size(), c.body);
    } else {
      EXPECT_EQ(answer.error().kind, ClientError::Kind::body_too_large);
      // The head was read before the body proved too large, so its status is still reported.
      EXPECT_EQ(answer.error().status, 200u);
    }
  }
}

TEST(HttpClientExchange, MalformedOrMissingAnswersAreProtocolErrors) {
  struct Case {
    const char* reply;
    std::optional<unsigned> status;
  };
  // The first two replies never give a valid head, so there is no status. The third does, then
  // delivers 5 of its 10 bytes.
  const Case cases[] = {
      {"", std::nullopt},                                            // closed without a word
      {"hello there\r\n\r\n", std::nullopt},                         // not HTTP
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200u},  // body cut short
  };
  for (const auto& c : cases) {
    StandInServer server([&](const testing::RecordedRequest&) { return testing::ScriptedReply{c.reply}; });
    auto request = request_to("GET", server.url("/"));
    request.timeout = 5s;
    const auto answer = send_async(request);
    ASSERT_FALSE(answer.has_value()) << c.reply;
    EXPECT_EQ(answer.error().kind, ClientError::Kind::protocol) << c.reply << ": " << answer.error().message;
    EXPECT_EQ(answer.error().status, c.status) << c.reply;
  }
}

TEST(HttpClientExchange, LosingARaceAbandonsTheExchange) {
  using namespace boost::asio::experimental::awaitable_operators;
  StandInServer server([](const testing::RecordedRequest&) { return testing::ScriptedReply::silence(); });
  auto request = request_to("GET", server.url("/"));  // no deadline of its own
  boost::asio::io_context io;
  // Stays -1 if the race never finishes, which neither index can be mistaken for.
  int winner = -1;
  const auto start = Clock::now();
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    Client client;
    boost::asio::steady_timer timer(io, 100ms);
    // The first side to succeed wins and the other is cancelled. The outcome's index follows the
    // operands: 0 for the exchange, 1 for the timer.
    auto race = client.send(request) || timer.async_wait(boost::asio::use_awaitable);
    auto outcome = co_await std::move(race);
    winner = static_cast<int>(outcome.index());
  });
  // The loop runs until the cancelled exchange has ended too. If cancellation did not reach it,
  // this call would not return in time for the check below.
  io.run();
  EXPECT_EQ(winner, 1);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpClientRequestUrl, SplitsHttpUrlsAndRefusesOthers) {
  struct Case {
    const char* url;
    bool accepted;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  // A missing port reads as 80 and a missing path as "/". The fragment is dropped, the brackets of
  // an IPv6 host are removed and percent escapes stay as written. Port 70000 is refused because it
  // exceeds 65535.
  const Case cases[] = {
      {"http://127.0.0.1:4000/api/x?y=1#frag", true, "127.0.0.1", 4000, "/api/x?y=1"},
      {"http://127.0.0.1:9000", true, "127.0.0.1", 9000, "/"},
      {"http://127.0.0.1/", true, "127.0.0.1", 80, "/"},
      {"http://[::1]:8080/render", true, "::1", 8080, "/render"},
      {"http://localhost:3000/a%20b", true, "localhost", 3000, "/a%20b"},
      {"https://127.0.0.1:4000/", false, "", 0, ""},
      {"ftp://127.0.0.1/", false, "", 0, ""},
      {"/relative/path", false, "", 0, ""},
      {"http://127.0.0.1:70000/", false, "", 0, ""},
      {"http:///nohost", false, "", 0, ""},
      {"not a url", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto request = ClientRequest::to("GET", c.url);
    ASSERT_EQ(request.has_value(), c.accepted) << c.url;
    // Refused rows stop here, so their host, port and target columns are placeholders that are not
    // compared.
    if (!request) {
      EXPECT_EQ(request.error().kind, ClientError::Kind::url) << c.url;
      continue;
    }
    EXPECT_EQ(request->host, c.host) << c.url;
    EXPECT_EQ(request->port, c.port) << c.url;
    EXPECT_EQ(request->target, c.target) << c.url;
  }
}

}  // namespace client_test
}  // namespace vostrek::http
