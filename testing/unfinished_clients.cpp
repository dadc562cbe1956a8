/*
 * Sets up the three exchanges in the constructor and leaves them open until destruction. The first
 * two go through RawConnection, the third through a plain socket shared by the sending thread and
 * answer_begun().
 */
#include "testing/unfinished_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vostrek::testing {

UnfinishedClients::UnfinishedClients(std::uint16_t port, std::string short_body, std::string unread)
    : head_(port), body_(port) {
  head_.send(head_without_end("/"));
  body_.send(short_body);
  reader_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (reader_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(reader_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(reader_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // The thread owns the text it sends, so it doesn't depend on the constructor's argument.
  sender_ = std::thread([fd = reader_, unread = std::move(unread)] {
    std::string_view rest = unread;
    while (!rest.empty()) {
      // Without MSG_NOSIGNAL a connection closed by the server would raise SIGPIPE and end the
      // test process. A send may take only part of the text, so the rest goes round again.
      const auto wrote = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return;  // the server closed, or sending was shut
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
  });
}

UnfinishedClients::~UnfinishedClients() {
  // A send still blocked (the server never read) fails once sending is shut.
  ::shutdown(reader_, SHUT_WR);
  // Joined before the close, so the thread can't use a descriptor number that has been given out
  // again.
  if (sender_.joinable()) sender_.join();
  ::close(reader_);
}

bool UnfinishedClients::answer_begun(std::chrono::milliseconds timeout) const {
  pollfd watched{.fd = reader_, .events = POLLIN, .revents = 0};
  // A timeout gives 0 and a failure -1; both count as false.
  return ::poll(&watched, 1, static_cast<int>(timeout.count())) > 0;
}

std::string UnfinishedClients::head_without_end(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
}

// With `missing` 3, a request of 100 bytes keeps its first 97. `missing` must not exceed the
// body's length, or the head is cut too.
std::string UnfinishedClients::cut_short(std::string_view request, std::size_t missing) {
  return std::string(request.substr(0, request.size() - missing));
}

}  // namespace vostrek::testing
