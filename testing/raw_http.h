#pragma once
// HTTP/1.1 over a plain blocking socket, written byte for byte by the test,
// so requests can carry what a client library would tidy away (repeated
// headers, raw bytes, bodies of any size).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrek::testing {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// "GET /x HTTP/1.1", Host, the given header lines, Content-Length when there
// is a body (or `content_type`), "Connection: close".
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::string>& header_lines = {}, std::string_view body = {});

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  // With a receive buffer of about `receive_buffer` bytes, set before the
  // connection opens: a client that stops reading holds up the server's
  // write of a large answer once that much has arrived.
  RawConnection(std::uint16_t port, int receive_buffer);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Sends nothing more (a half close); answers can still be read.
  void finish_sending();
  // True when the server closes the connection within `timeout` without
  // sending anything more.
  bool closed_by_server(std::chrono::milliseconds timeout = 20s);
  // True once bytes of an answer have arrived within `timeout`; nothing is
  // read.
  bool answer_begun(std::chrono::milliseconds timeout = 20s);
  // One answer (Content-Length bodies); none when the connection closed
  // first or time ran out.
  std::optional<RawResponse> receive(std::chrono::milliseconds timeout = 20s);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One request on a new connection.
std::optional<RawResponse> send_request(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds timeout = 20s);

// The port of a ready line's "url".
std::uint16_t port_of_ready_line(std::string_view line);

}  // namespace vostrek::testing
