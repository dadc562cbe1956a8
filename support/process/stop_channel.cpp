/*
 * Carries the stop request as a pipe's end of file: no byte is written, and closing the write end
 * completes the waiting read.
 */
#include "support/process/stop_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::process {

void StopSender::send() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

StopReceiver::~StopReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<void> StopReceiver::received() {
  // The stream closes the descriptor it is given, so it gets a duplicate and `fd_` stays with the
  // receiver.
  boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor,
                                             ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  char byte = 0;
  // End of file (the sender closed) and every error mean the same: stop.
  co_await pipe.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::pair<StopSender, StopReceiver> make_stop_channel() {
  int fds[2];
  // Close-on-exec matters here: a child process that inherited the write end would keep the pipe
  // open after the send.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "create stop channel");
  return {StopSender(fds[1]), StopReceiver(fds[0])};
}

}  // namespace vostrek::process
