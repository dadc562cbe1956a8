// A route that streams its body: the handler takes the frames as the socket
// delivers them, sized and chunked alike, the route's credentials are
// checked from the head before any body byte, and a handler that answers
// before the body's end closes the connection after its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http/request.h"
#include "support/http/response.h"
#include "support/http/router.h"
#include "support/http/tests/live_server.h"

namespace vostrek::http {
namespace streamed_body_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LiveServer;
using testing::RawClient;
using testing::request_text;

// What the streaming handler saw of its last body.
struct Seen {
  std::mutex mutex;
  std::string bytes;
  std::size_t frames = 0;
  std::string error;
  int runs = 0;
};

// "/stream": every frame appended; answers the byte count. With the query
// "stop=N", answers as soon as N bytes have arrived; with "silence=N", a
// read fails once the client sent nothing for N ms.
Router streaming_router(const std::shared_ptr<Seen>& seen) {
  Router router;
  auto handler = [seen](Request& request) -> asio::awaitable<Response> {
    std::size_t stop = 0;
    if (request.query.starts_with("stop=")) stop = std::stoul(request.query.substr(5));
    if (request.query.starts_with("silence=")) {
      request.body_stream->limit_silence(std::chrono::milliseconds(std::stoul(request.query.substr(8))));
    }
    std::string bytes;
    std::size_t frames = 0;
    std::string error;
    EXPECT_TRUE(request.body.empty());
    while (true) {
      const BodyFrame frame = co_await request.body_stream->next();
      if (frame.kind == BodyFrame::Kind::end) break;
      if (frame.kind == BodyFrame::Kind::failed) {
        error = frame.error;
        break;
      }
      EXPECT_FALSE(frame.bytes.empty());
      bytes.append(frame.bytes);
      ++frames;
      if (stop != 0 && bytes.size() >= stop) break;
    }
    {
      std::lock_guard lock(seen->mutex);
      seen->bytes = bytes;
      seen->frames = frames;
      seen->error = error;
      ++seen->runs;
    }
    co_return Response::text(200, std::to_string(bytes.size()));
  };
  RouteOptions options{.stream_body = true};
  options.admit_large_body = [](const Request& request) -> std::optional<Response> {
    if (request.header("authorization") == "Bearer yes") return std::nullopt;
    return Response::text(401, "who are you");
  };
  router.post("/stream", handler, std::move(options));
  router.get("/health", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
  return router;
}

std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t index = 0; index < size; ++index) out[index] = static_cast<char>('a' + index * 7 % 26);
  return out;
}

// `body` as chunks of `chunk` bytes, with an extension on the first and a
// trailer at the end.
std::string chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  bool first = true;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out.append(size).append(first ? ";name=value\r\n" : "\r\n").append(piece).append("\r\n");
    first = false;
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

TEST(StreamedBody, SizedAndChunkedBodiesArriveWholeInFramesAndTheConnectionStaysInStep) {
  auto seen = std::make_shared<Seen>();
  LiveServer live(streaming_router(seen));
  const std::string body = patterned(5 * 1024 * 1024 + 17);
  const std::string head = "POST /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"sized", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked in 1000-byte chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 1000)},
      {"chunked in one chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, body.size())},
      {"empty and sized", head + "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(live.port());
    std::thread sender([&] { client.send(c.request); });
    auto answer = client.receive(false, 20s);
    sender.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    const bool empty = c.name.starts_with("empty");
    EXPECT_EQ(answer->body, std::to_string(empty ? 0 : body.size()));
    EXPECT_TRUE(answer->keep_alive);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_TRUE(seen->error.empty()) << seen->error;
      EXPECT_TRUE(seen->bytes == (empty ? std::string() : body));
      // Frames are what one read of the socket gave, never the whole body.
      if (!empty) {
        EXPECT_GT(seen->frames, 1u);
      }
    }
    auto next = client.exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
  }
}

TEST(StreamedBody, CredentialsAreCheckedFromTheHeadWhateverTheBodyLength) {
  auto seen = std::make_shared<Seen>();
  LiveServer live(streaming_router(seen));
  for (const std::string framing : {"Content-Length: 5\r\n\r\nhello", "Transfer-Encoding: chunked\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    RawClient client(live.port());
    auto answer = client.exchange("POST /stream HTTP/1.1\r\nHost: x\r\n" + framing);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401u);
    EXPECT_FALSE(answer->keep_alive);
  }
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->runs, 0);
}

TEST(StreamedBody, AnAnswerBeforeTheBodysEndClosesTheConnection) {
  auto seen = std::make_shared<Seen>();
  LiveServer live(streaming_router(seen));
  const std::string body = patterned(8 * 1024 * 1024);
  RawClient client(live.port());
  const std::string text =
      "POST /stream?stop=100000 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  client.send(text);
  client.send(body.substr(0, 256 * 1024));
  auto answer = client.receive(false, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_FALSE(answer->keep_alive);
  EXPECT_TRUE(client.closed_by_server(10s));
}

TEST(StreamedBody, AClientThatLeavesMidBodyIsAFailedRead) {
  auto seen = std::make_shared<Seen>();
  LiveServer live(streaming_router(seen));
  for (const std::string framing : {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n10\r\n"}) {
    SCOPED_TRACE(framing);
    const int runs = [&] {
      std::lock_guard lock(seen->mutex);
      return seen->runs;
    }();
    {
      RawClient client(live.port());
      client.send("POST /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\n" + framing + "partial");
      std::this_thread::sleep_for(50ms);
      client.close();
    }
    bool ended = false;
    for (int tries = 0; tries < 200 && !ended; ++tries) {
      {
        std::lock_guard lock(seen->mutex);
        ended = seen->runs > runs;
      }
      if (!ended) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(ended);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->error, "the connection ended before the body did");
    EXPECT_EQ(seen->bytes, "partial");
  }
}

// Waiting for the run of `seen` after `runs`.
bool ran_after(const std::shared_ptr<Seen>& seen, int runs) {
  for (int tries = 0; tries < 400; ++tries) {
    {
      std::lock_guard lock(seen->mutex);
      if (seen->runs > runs) return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A client that keeps its connection and sends nothing more fails the read
// once the handler's limit of silence has passed, and still gets the
// answer; one that sends a little at a time, never silent for that long,
// is read to its end however long it takes in all.
TEST(StreamedBody, AClientSilentForTheHandlersLimitIsAFailedRead) {
  auto seen = std::make_shared<Seen>();
  LiveServer live(streaming_router(seen));
  const std::string head = "POST /stream?silence=400 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\n";
  for (const std::string framing : {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n7\r\n"}) {
    SCOPED_TRACE(framing);
    RawClient client(live.port());
    client.send(head + framing + "partial");
    const auto sent = std::chrono::steady_clock::now();
    auto answer = client.receive(false, 10s);
    ASSERT_TRUE(answer);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
    EXPECT_EQ(answer->body, "7");
    EXPECT_FALSE(answer->keep_alive);
    EXPECT_TRUE(client.closed_by_server(10s));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->error, "the client sent nothing for 400 ms");
    EXPECT_EQ(seen->bytes, "partial");
  }
  const int runs = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->runs;
  }();
  RawClient slow(live.port());
  slow.send(head + "Content-Length: 12\r\n\r\n");
  for (int piece = 0; piece < 6; ++piece) {
    std::this_thread::sleep_for(150ms);
    slow.send("ab");
  }
  auto answer = slow.receive(false, 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "12");
  EXPECT_TRUE(answer->keep_alive);
  ASSERT_TRUE(ran_after(seen, runs));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->error, "");
}

// The server's discard limit is for bodies it buffers: a streamed body
// that declares more is read, and counted by its handler.
TEST(StreamedBody, ALengthPastTheDiscardLimitIsTheHandlersToCount) {
  auto seen = std::make_shared<Seen>();
  ServerOptions options;
  options.discard_limit = 64 * 1024;
  LiveServer live(streaming_router(seen), std::move(options));
  const std::string body = patterned(1024 * 1024);
  RawClient client(live.port());
  std::thread sender([&] {
    client.send("POST /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto answer = client.receive(false, 20s);
  sender.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, std::to_string(body.size()));
  // A body the server would buffer is still refused from its head.
  RawClient buffered(live.port());
  auto refused = buffered.exchange(request_text("POST", "/elsewhere", {}, body.substr(0, 128 * 1024)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
}

TEST(StreamedBody, AMalformedChunkIsAFailedRead) {
  auto seen = std::make_shared<Seen>();
  LiveServer live(streaming_router(seen));
  RawClient client(live.port());
  auto answer = client.exchange(
      "POST /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\nzz\r\n");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->keep_alive);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->bytes, "abc");
  EXPECT_FALSE(seen->error.empty());
}

// "/ready" reports, after each frame, whether the next read could answer
// without waiting for the client.
TEST(StreamedBody, ReadySaysWhetherTheNextReadWouldWaitForTheClient) {
  Router router;
  router.post(
      "/ready",
      [](Request& request) -> asio::awaitable<Response> {
        std::string seen;
        while (true) {
          const BodyFrame frame = co_await request.body_stream->next();
          if (frame.kind != BodyFrame::Kind::data) {
            seen += frame.kind == BodyFrame::Kind::end ? "end" : "failed";
            break;
          }
          // `ready` ends the frame's bytes: they are taken first.
          seen += frame.bytes;
          seen += request.body_stream->ready() ? " ready, " : " waits, ";
        }
        co_return Response::text(200, seen);
      },
      RouteOptions{.stream_body = true});
  LiveServer live(std::move(router));
  struct Case {
    std::string name;
    std::string head;
    std::string first;   // sent, then a pause
    std::string second;  // the rest
    std::string seen;
  };
  const std::string head = "POST /ready HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n", "3\r\nabc\r\n0\r\n\r\n",
       "hello waits, abc ready, end"},
      {"sized", head + "Content-Length: 8\r\n\r\n", "hello", "abc", "hello waits, abc ready, end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(live.port());
    client.send(c.head + c.first);
    std::this_thread::sleep_for(300ms);
    client.send(c.second);
    auto answer = client.receive(false, 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, c.seen);
  }
}

}  // namespace streamed_body_test
}  // namespace vostrek::http
