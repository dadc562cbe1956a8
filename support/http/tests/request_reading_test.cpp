// Reading requests that a client should never send: sizes past the limits,
// broken or oversized chunked bodies, requests cut short. Each is refused
// or dropped on its own connection; the server goes on serving and keeps
// no connection it has let go.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "support/http/extract.h"
#include "support/http/limits.h"
#include "support/http/request_parser.h"
#include "support/http/tests/live_server.h"
#include "testing/eventually.h"

namespace vostrek::http {
namespace request_reading_test {

namespace asio = boost::asio;
using testing::LiveServer;
using testing::RawClient;
using testing::request_text;
using vostrek::testing::eventually;

constexpr std::size_t head_limit = 256 * 1024;

// What /seen saw of the headers a case is about.
asio::awaitable<Response> seen(Request& request) {
  co_return Response::text(200, "folded=" + std::string(request.header("x-folded").value_or("none")) +
                                    " trailer=" + std::string(request.header("x-trailer").value_or("none")) +
                                    " body=" + request.body);
}

Router reading_router() {
  Router router;
  router.get("/health", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
  router.post("/seen", seen);
  router.post("/echo", [](Request& request) -> asio::awaitable<Response> {
    auto body = read_raw_body(request);
    if (!body) co_return body.error().response();
    co_return Response::text(200, std::string(*body));
  });
  return router;
}

ServerOptions reading_options() {
  ServerOptions options;
  options.header_limit = head_limit;
  return options;
}

std::string get_with(std::string_view header_lines) {
  return "GET /health HTTP/1.1\r\nHost: x\r\n" + std::string(header_lines) + "\r\n";
}

std::string chunked(std::string_view chunks) {
  return "POST /seen HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

std::string many_lines(std::size_t count, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(line).append("\r\n");
  return out;
}

// A GET /health head of exactly `size` bytes, filled out with headers.
std::string head_of_size(std::size_t size) {
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  const std::size_t fill = size - head.size() - 2;  // the empty line ends it
  const std::size_t full = (fill - 11) / 50'010;    // "X-Fill: " + 50,000 bytes + "\r\n"
  for (std::size_t i = 0; i < full; ++i) head += "X-Fill: " + std::string(50'000, 'f') + "\r\n";
  head += "X-Fill: " + std::string(fill - full * 50'010 - 10, 'f') + "\r\n\r\n";
  return head;
}

struct Case {
  std::string label;
  std::string bytes;
  std::optional<unsigned> status;  // none: closed without an answer
  std::string body = {};           // of a 200
  bool then_stop = false;          // the client sends nothing more (half close)
};

std::vector<Case> cases() {
  const std::string at_limit(header_value_limit, 'v');
  const std::string fifty = "X-Header-Of-Fifty-Bytes: 01234567890123456789012";
  return {
      // Header names and values are held to one limit, not to Beast's
      // field storage (which threw from inside the read).
      {"value at the limit", get_with("X-Padding: " + at_limit + "\r\n"), 200, "ok"},
      {"value one past the limit", get_with("X-Padding: " + at_limit + "v\r\n"), 431},
      {"value of 70,000 bytes", get_with("X-Padding: " + std::string(70'000, 'v') + "\r\n"), 431},
      {"bearer token of 70,000 bytes", get_with("Authorization: Bearer " + std::string(70'000, 't') + "\r\n"), 431},
      {"name at the limit", get_with(std::string(header_value_limit, 'n') + ": v\r\n"), 200, "ok"},
      {"name one past the limit", get_with(std::string(header_value_limit + 1, 'n') + ": v\r\n"), 431},
      {"2,000 headers of 50 bytes", get_with(many_lines(2'000, fifty)), 200, "ok"},
      {"head at its limit", head_of_size(head_limit), 200, "ok"},
      {"head one byte past its limit", head_of_size(head_limit + 1), 431},
      {"head of small headers past its limit", get_with(many_lines(6'000, fifty)), 431},
      {"query of 100 KB", request_text("GET", "/health?q=" + std::string(100'000, 'q')), 200, "ok"},
      {"target past the head limit", request_text("GET", "/health?q=" + std::string(head_limit, 'q')), 431},
      // Obsolete line folding is unfolded to one blank, up to Beast's 4 KB.
      {"folded value", "POST /seen HTTP/1.1\r\nHost: x\r\nX-Folded: first\r\n  second\r\nContent-Length: 0\r\n\r\n",
       200, "folded=first second trailer=none body="},
      {"folded value past 4 KB",
       "POST /seen HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n " + std::string(5'000, 'b') + "\r\nContent-Length: 0\r\n\r\n",
       431},
      // Chunked bodies.
      {"chunks with a trailer", chunked("3\r\nabc\r\n2;name=value\r\nde\r\n0\r\nX-Trailer: late\r\n\r\n"), 200,
       "folded=none trailer=late body=abcde"},
      {"chunk size not hex", chunked("zz\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk size negative", chunked("-3\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk size missing", chunked("\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk size past 64 bits", chunked("10000000000000000\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk size past the discard limit", chunked("ffffffffffffffff\r\nabc\r\n0\r\n\r\n"), 413},
      {"chunk longer than its size", chunked("3\r\nabcdef\r\n0\r\n\r\n"), 400},
      {"chunk extension of 70,000 bytes", chunked("3;x=" + std::string(70'000, 'e') + "\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk line that never ends", chunked("3;x=" + std::string(head_limit, 'e')), 400},
      {"trailer value of 70,000 bytes", chunked("3\r\nabc\r\n0\r\nX-Trailer: " + std::string(70'000, 't') + "\r\n\r\n"),
       431},
      {"trailer name of 70,000 bytes", chunked("3\r\nabc\r\n0\r\n" + std::string(70'000, 'n') + ": t\r\n\r\n"), 431},
      {"trailers past the head limit", chunked("3\r\nabc\r\n0\r\n" + many_lines(6'000, fifty) + "\r\n"), 431},
      // Cut short, then the client stops: nothing to answer.
      {"head cut short", "GET /health HTTP/1.1\r\nHost: x\r\nX-Part", std::nullopt, {}, true},
      {"body shorter than its Content-Length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       std::nullopt,
       {},
       true},
      {"chunked body cut short", chunked("a\r\nabc"), std::nullopt, {}, true},
      {"trailers cut short", chunked("3\r\nabc\r\n0\r\nX-Trailer: la"), std::nullopt, {}, true},
  };
}

TEST(RequestReading, HostileRequestsAreRefusedOrDroppedAndTheServerGoesOn) {
  LiveServer live(reading_router(), reading_options());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    RawClient client(live.port());
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    if (c.then_stop) client.finish_sending();
    auto answer = client.receive();
    if (!c.status) {
      EXPECT_FALSE(answer.has_value()) << answer->status;
      EXPECT_TRUE(client.closed_by_server());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, *c.status);
    if (*c.status == 200) {
      EXPECT_EQ(answer->body, c.body);
      EXPECT_TRUE(answer->keep_alive);
    } else {
      // A refused request may have left bytes unread: the connection ends.
      EXPECT_FALSE(answer->keep_alive);
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  RawClient after(live.port());
  auto health = after.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->body, "ok");
  after.close();
  EXPECT_TRUE(eventually([&] { return live.server().open_connections() == 0; }));
}

// A trailer section that arrives whole in one read is counted field by
// field: the parser never waits on it, so no read is held to the limit.
TEST(RequestReading, TrailersThatArriveWholeAreHeldToTheHeadLimit) {
  for (const std::size_t lines : {100u, 6'000u}) {
    SCOPED_TRACE(lines);
    Request request;
    detail::RequestParser parser(request, head_limit);
    parser.eager(true);
    const std::string bytes =
        chunked("3\r\nabc\r\n0\r\n" + many_lines(lines, "X-Header-Of-Fifty-Bytes: 01234567890123456789012") + "\r\n");
    boost::beast::error_code ec;
    parser.put(asio::buffer(bytes), ec);
    if (lines * 50 > head_limit) {
      EXPECT_EQ(ec, boost::beast::http::error::header_limit);
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_done());
      EXPECT_EQ(request.headers.size(), 2 + lines);
    }
  }
}

// A 413 refusal names the body; the others are bare.
TEST(RequestReading, RefusalsKeepTheirBodies) {
  LiveServer live(reading_router(), reading_options());
  RawClient client(live.port());
  auto refused = client.exchange(chunked("ffffffffffffffff\r\nabc\r\n0\r\n\r\n"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");
  RawClient other(live.port());
  auto bare = other.exchange(chunked("zz\r\n"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 400u);
  EXPECT_EQ(bare->body, "");
  EXPECT_EQ(bare->header("content-length"), "0");
}

// Pipelined requests, the second after a chunked body with a trailer, are
// each read from where the one before ended.
TEST(RequestReading, PipelinedRequestsAfterAChunkedBodyStayInStep) {
  LiveServer live(reading_router(), reading_options());
  RawClient client(live.port());
  client.send(chunked("3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n") + request_text("POST", "/echo", {}, "next") +
              request_text("GET", "/health"));
  auto first = client.receive();
  auto second = client.receive();
  auto third = client.receive();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "folded=none trailer=t body=abc");
  EXPECT_EQ(second->body, "next");
  EXPECT_EQ(third->body, "ok");
}

// An answer that cannot be written (a status past three digits) throws
// outside the handler: the connection ends without an answer, the fault is
// not the handler's to report, and the connection is let go.
TEST(RequestReading, AFaultWhileAnsweringEndsOnlyItsConnection) {
  std::atomic<int> reported = 0;
  Router router = reading_router();
  router.get("/bad-status", [](Request&) -> asio::awaitable<Response> { co_return Response::empty(1000); });
  ServerOptions options = reading_options();
  options.on_handler_fault = [&](std::exception_ptr) { ++reported; };
  LiveServer live(std::move(router), std::move(options));

  RawClient bystander(live.port());
  ASSERT_TRUE(bystander.exchange(request_text("GET", "/health")));
  {
    RawClient client(live.port());
    EXPECT_FALSE(client.exchange(request_text("GET", "/bad-status")).has_value());
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(reported.load(), 0);
  auto still = bystander.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->body, "ok");
  bystander.close();
  EXPECT_TRUE(eventually([&] { return live.server().open_connections() == 0; }));
}

}  // namespace request_reading_test
}  // namespace vostrek::http
