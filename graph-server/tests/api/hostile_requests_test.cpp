// Requests any local client can send without a token, sent byte for byte to
// the program: each is answered with its refusal or dropped on its own
// connection, and the program goes on serving.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/http/limits.h"
#include "fixtures/raw_http.h"
#include "fixtures/running_server.h"

namespace vostrek::graph_server::testing {
namespace api_hostile_requests_test {

// The edge's default limit of a request head.
constexpr std::size_t head_limit = 1024 * 1024;

std::string get(std::string_view target, std::string_view header_lines) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(header_lines) + "\r\n";
}

std::string get_health(std::string_view header_lines) { return get("/health", header_lines); }

std::string chunked_health(std::string_view chunks) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

std::string lines(std::size_t count, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(line).append("\r\n");
  return out;
}

struct Case {
  std::string label;
  std::string bytes;
  std::optional<int> status;  // none: closed without an answer
  bool then_stop = false;     // the client sends nothing more (half close)
};

std::vector<Case> cases() {
  const std::string fifty = "X-Header-Of-Fifty-Bytes: 01234567890123456789012";
  const std::string at_limit(http::header_value_limit, 'v');
  return {
      {"header value of 65,000 bytes", get_health("X-Padding: " + std::string(65'000, 'v') + "\r\n"), 200},
      {"header value at the limit", get_health("X-Padding: " + at_limit + "\r\n"), 200},
      {"header value one past the limit", get_health("X-Padding: " + at_limit + "v\r\n"), 431},
      {"header value of 70,000 bytes", get_health("X-Padding: " + std::string(70'000, 'v') + "\r\n"), 431},
      {"bearer token of 70,000 bytes on a control route",
       "POST /api/control/interactions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(70'000, 't') + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       431},
      {"header name at the limit", get_health(std::string(http::header_value_limit, 'n') + ": v\r\n"), 200},
      {"header name of 65,534 bytes", get_health(std::string(65'534, 'n') + ": v\r\n"), 431},
      {"2,000 headers of 50 bytes", get_health(lines(2'000, fifty)), 200},
      {"headers past the head limit", get_health(lines(head_limit / 50 + 1, fifty)), 431},
      {"query of 100 KB", get("/health?q=" + std::string(100'000, 'q'), ""), 200},
      {"request target past the head limit", get("/health?q=" + std::string(head_limit, 'q'), ""), 431},
      {"chunk extension of 70,000 bytes", chunked_health("1;x=" + std::string(70'000, 'e') + "\r\na\r\n0\r\n\r\n"),
       400},
      {"chunk line that never ends", chunked_health("1;x=" + std::string(head_limit, 'e')), 400},
      {"chunk size not hex", chunked_health("zz\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk size negative", chunked_health("-1\r\na\r\n0\r\n\r\n"), 400},
      {"chunk size past 64 bits", chunked_health("10000000000000000\r\na\r\n0\r\n\r\n"), 400},
      {"chunk size past what is read and dropped", chunked_health("ffffffffffffffff\r\na\r\n0\r\n\r\n"), 413},
      {"chunks with a trailer", chunked_health("1\r\na\r\n0\r\nX-Trailer: t\r\n\r\n"), 200},
      {"obsolete line folding", get_health("X-Folded: first\r\n second\r\n"), 200},
      {"obsolete line folding past 4 KB", get_health("X-Folded: a\r\n " + std::string(5'000, 'b') + "\r\n"), 431},
      {"trailer value of 70,000 bytes",
       chunked_health("1\r\na\r\n0\r\nX-Trailer: " + std::string(70'000, 't') + "\r\n\r\n"), 431},
      {"trailer name of 70,000 bytes", chunked_health("1\r\na\r\n0\r\n" + std::string(70'000, 'n') + ": t\r\n\r\n"),
       431},
      {"trailers past the head limit", chunked_health("1\r\na\r\n0\r\n" + lines(head_limit / 50 + 1, fifty) + "\r\n"),
       431},
      {"body shorter than its Content-Length, then a close",
       "POST /api/control/interactions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\n\r\n{\"threadId\":",
       std::nullopt, true},
      {"chunked body cut short, then a close", chunked_health("a\r\nabc"), std::nullopt, true},
  };
}

TEST(HostileRequests, AreRefusedOrDroppedAndTheProgramGoesOnServing) {
  auto server = RunningServer::start();
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    RawConnection connection(server.port);
    connection.send(c.bytes);
    if (c.then_stop) connection.finish_sending();
    if (!c.status) {
      EXPECT_TRUE(connection.closed_by_server(10s));
    } else {
      const auto answer = connection.receive(10s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, *c.status);
      // A refused request may have left bytes unread: its connection ends.
      if (*c.status >= 400) {
        EXPECT_TRUE(connection.closed_by_server(10s));
      }
    }
    ASSERT_TRUE(server.process->running()) << server.process->read_stderr_to_end(1s);
  }

  const auto health = server.request("GET", "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"ok":true,"service":"vostrek-graph"})");
  EXPECT_TRUE(server.process->running());
  server.process->close_stdin();
  EXPECT_EQ(server.process->wait(), (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(server.process->read_stderr_to_end(1s), "");
}

}  // namespace api_hostile_requests_test
}  // namespace vostrek::graph_server::testing
