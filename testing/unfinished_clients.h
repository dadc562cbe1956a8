#pragma once
// Clients that leave their exchange unfinished, as a stop may find them:
// one sent a request head without its closing blank line, one a body
// shorter than its Content-Length, and one sends requests whose (large)
// answers it never reads.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "testing/raw_http.h"

namespace vostrek::testing {

class UnfinishedClients {
 public:
  // `short_body` is a request whose body falls short of its Content-Length;
  // `unread` is sent from a thread of its own, since the server stops
  // reading once its answers fill the socket.
  UnfinishedClients(std::uint16_t port, std::string short_body, std::string unread);
  ~UnfinishedClients();
  UnfinishedClients(const UnfinishedClients&) = delete;
  UnfinishedClients& operator=(const UnfinishedClients&) = delete;

  // True once the first bytes of an unread answer have arrived (nothing is
  // read), so the server is writing it.
  bool answer_begun(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // A head whose last header line is sent, the blank line after it not.
  static std::string head_without_end(std::string_view target);
  // `request` (a whole request) with the last `missing` bytes of its body left out.
  static std::string cut_short(std::string_view request, std::size_t missing);

 private:
  RawConnection head_;
  RawConnection body_;
  int reader_ = -1;
  std::thread sender_;
};

}  // namespace vostrek::testing
