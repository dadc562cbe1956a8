#include "telemetry/raw_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "telemetry/capability_bootstrap.h"

namespace vostrek::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool connect_within_limit(int fd, std::uint16_t port) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    const auto deadline = Clock::now() + raw_report_step_limit;
    pollfd waiting{fd, POLLOUT, 0};
    for (;;) {
      const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

void set_step_limits(int fd) {
  timeval limit{};
  limit.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(raw_report_step_limit).count();
  // Without the limits the steps could block longer; the report is still worth trying.
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::string raw_report_request(std::uint16_t port, std::string_view authorization, std::string_view body) {
  std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      report_path, port, authorization, body.size());
  request += body;
  return request;
}

RawReportOutcome send_raw_report(std::uint16_t port, std::string_view authorization, std::string_view body) noexcept {
  try {
    const Socket socket;
    if (socket.fd() < 0 || !connect_within_limit(socket.fd(), port)) return RawReportOutcome::not_connected;
    set_step_limits(socket.fd());
    if (!write_all(socket.fd(), raw_report_request(port, authorization, body))) return RawReportOutcome::not_written;
    char answer[raw_report_answer_limit];
    ssize_t read = 0;
    do {
      read = ::recv(socket.fd(), answer, sizeof answer, 0);
    } while (read < 0 && errno == EINTR);
    return read > 0 ? RawReportOutcome::delivered : RawReportOutcome::no_answer;
  } catch (...) {
    // Building the request text can only fail for want of memory.
    return RawReportOutcome::not_written;
  }
}

}  // namespace vostrek::telemetry
