/*
 * A detached thread drains the input and then fires a stop channel whose receiving side the caller
 * already holds.
 */
#include "support/process/parent_watch.h"

#include <cerrno>
#include <thread>

namespace vostrek::process {

namespace {

void discard_until_end(std::FILE* in) {
  char chunk[256];
  for (;;) {
    if (std::fread(chunk, 1, sizeof chunk, in) > 0) continue;
    // An interrupted read must not count as the end, or a stray signal would stop the server.
    if (std::ferror(in) && errno == EINTR) {
      std::clearerr(in);
      continue;
    }
    return;
  }
}

}  // namespace

StopReceiver watch_parent_connection(InputPrelude prelude, std::FILE* in) {
  auto [sender, receiver] = make_stop_channel();
  // A thread that cannot start throws std::system_error: a fatal fault.
  std::thread([in, prelude = std::move(prelude), sender = std::move(sender)]() mutable {
    if (prelude) prelude(in);
    discard_until_end(in);
    sender.send();
  }).detach();
  return std::move(receiver);
}

}  // namespace vostrek::process
