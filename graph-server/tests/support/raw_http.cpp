/*
 * Speaks HTTP/1.1 over a plain loopback socket, so that tests decide the exact bytes sent and can
 * watch for a close. send_request runs the whole path: connect, send a request such as
 * request_text builds, then receive one response. A connection keeps unread bytes in buffer_,
 * shared by closed_by_server and receive, so what follows one answer starts the next. Failing to
 * connect throws; later, a failed send returns quietly and a receive that gets no complete answer
 * yields nullopt.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace vostrek::graph_server::testing {

namespace {

// Header names compare without regard to case. Only A to Z are folded, so the locale plays no
// part.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::string request_text(std::string_view method, std::string_view target, const std::vector<std::string>& header_lines,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& line : header_lines) out.append(line).append("\r\n");
  // An empty POST, PUT or DELETE still says Content-Length: 0, while an empty GET carries no such
  // header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A destructor does not run when its own constructor throws, so the socket is closed here by
  // hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  // One send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
  // turns a broken pipe into an error return instead of a signal that would end the test process.
  while (!bytes.empty()) {
    const auto wrote = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    // The server may close early (a refused body); the answer still counts.
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// Closes the sending half only: the server sees the end of the stream, and its answer can still be
// received.
void RawConnection::finish_sending() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::closed_by_server(std::chrono::milliseconds timeout) {
  // Bytes waiting to be parsed count as not closed, even if the end of the stream follows them.
  if (!buffer_.empty()) return false;
  pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte = 0;
  const auto got = ::recv(fd_, &byte, 1, 0);
  // The probe takes a byte off the socket, so it is kept for receive, which would otherwise parse
  // an answer lacking its first character.
  if (got > 0) buffer_.push_back(byte);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::optional<RawResponse> RawConnection::receive(std::chrono::milliseconds timeout) {
  // One deadline covers head and body together; each fill waits only for what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  auto fill = [&]() -> bool {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed) return false;
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      closed = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  };

  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawResponse response;
  std::string_view head(buffer_.data(), head_end);
  auto line_end = head.find("\r\n");
  const auto status_line = head.substr(0, line_end);
  const auto space = status_line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at index 8, so parsing starts at 9 and stops at the next
  // space with 200.
  std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), response.status);
  std::size_t length = 0;
  // line_end is the break before the next header. The head was cut before its blank line, so the
  // last header finds no further break and ends the loop.
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), value);
    if (iequal(line.substr(0, colon), "content-length")) length = std::stoull(value);
  }
  buffer_.erase(0, head_end + 4);
  // Without a Content-Length header, length stays 0 and the body is empty. Bytes past length stay
  // in buffer_.
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

std::optional<RawResponse> send_request(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  connection.send(request);
  return connection.receive(timeout);
}

std::uint16_t port_of_ready_line(std::string_view line) {
  constexpr std::string_view marker = "http://127.0.0.1:";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return 0;
  std::uint16_t port = 0;
  const auto* start = line.data() + at + marker.size();
  std::from_chars(start, line.data() + line.size(), port);
  return port;
}

}  // namespace vostrek::graph_server::testing
