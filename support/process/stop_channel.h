#pragma once
// A one-shot stop request from a plain thread to the server task, over a
// pipe: the sender closing its end is the request, so a sending thread that
// ends without sending stops the server too.
#include <utility>

#include "support/async/awaitable_fwd.h"

namespace vostrek::process {

class StopSender {
 public:
  explicit StopSender(int fd) noexcept : fd_(fd) {}
  StopSender(StopSender&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StopSender& operator=(StopSender&&) = delete;
  ~StopSender() { send(); }

  // Any thread; later calls do nothing.
  void send() noexcept;

 private:
  int fd_;
};

class StopReceiver {
 public:
  explicit StopReceiver(int fd) noexcept : fd_(fd) {}
  StopReceiver(StopReceiver&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StopReceiver& operator=(StopReceiver&&) = delete;
  ~StopReceiver();

  // Completes once the sender sent or went away; cancellable.
  async::Awaitable<void> received();

 private:
  int fd_;
};

std::pair<StopSender, StopReceiver> make_stop_channel();

}  // namespace vostrek::process
