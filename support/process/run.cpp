/*
 * Runs a child program under one deadline that covers both reading its output and waiting for its
 * exit. `run` makes two pipes, spawns the child with their write ends, closes its own copies, lets
 * `drain` collect the text, then polls for the exit status. Descriptors and the child sit in
 * owning objects, so an early return after the spawn closes the pipes, kills the group and reaps
 * the child.
 */
#include "support/process/run.h"

#include "support/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace vostrek::process {

namespace {

using Clock = std::chrono::steady_clock;

// Move-only owner of a file descriptor; -1 means none, which is also what `drain` hands to poll
// for a finished stream.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  bool open() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    // The field is cleared as the number is taken, so a second reset cannot close a descriptor
    // that has since been reused.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

std::expected<Pipe, RunError> make_pipe() {
  int ends[2];
  // Close-on-exec keeps the ends out of other programs started meanwhile; a stray write end there
  // would delay the end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(RunError{RunError::Kind::start, errno});
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

// Reaps the child when `run` leaves early; kills its group first when it
// may still be running.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The signal goes to the whole group, whose id is the child's pid, but only the child itself is
  // waited for.
  void kill_and_reap() noexcept {
    ::killpg(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The status once it has ended; none while it runs. -1 and errno on failure.
  std::optional<int> try_reap(int& failure) noexcept {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Clearing the pid stops the destructor from signalling an id the system may hand out again.
      pid_ = -1;
      return status;
    }
    // EINTR leaves `failure` alone, so the caller sees a running child and tries again.
    if (done < 0 && errno != EINTR) failure = errno;
    return std::nullopt;
  }

 private:
  pid_t pid_;
};

// Rounds down and never goes negative: with 0.6 ms left it gives 0, which the callers treat as the
// deadline having passed.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// Reads both streams until both end; false when the deadline passes first.
std::expected<bool, RunError> drain(Descriptor& output, std::string& output_text, Descriptor& error,
                                    std::string& error_text, Clock::time_point deadline) {
  std::array<char, 16384> chunk;
  // Both pipes are served in one loop: reading one to its end first could block a child that has
  // filled the other.
  while (output.open() || error.open()) {
    const auto left = left_until(deadline);
    if (left.count() == 0) return false;
    // poll skips entries with a negative descriptor, so a closed stream can stay in the array.
    std::array<pollfd, 2> watched{pollfd{.fd = output.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = error.get(), .events = POLLIN, .revents = 0}};
    // The cap keeps the value within int: with 30000 ms left it waits at most 1000 ms, then the
    // loop checks the deadline again.
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RunError{RunError::Kind::io, errno});
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // A hang-up leads to a read as well, since the read is what reports the end of file.
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      Descriptor& stream = i == 0 ? output : error;
      std::string& text = i == 0 ? output_text : error_text;
      const ssize_t got = ::read(stream.get(), chunk.data(), chunk.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(RunError{RunError::Kind::io, errno});
      }
      if (got == 0) {
        stream.reset();
      } else {
        text.append(chunk.data(), static_cast<std::size_t>(got));
      }
    }
  }
  return true;
}

}  // namespace

std::string RunError::text() const {
  if (kind == Kind::timed_out) return "timed out";
  return std::strerror(error_number);
}

std::expected<Finished, RunError> run(const Command& command, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe();
  if (!error) return std::unexpected(error.error());

  pid_t pid = -1;
  {
    const std::optional<std::string> here;
    auto started = spawn_in_own_group({.program = command.program,
                                       .arguments = command.arguments,
                                       .environment = command.environment,
                                       .working_directory = here,
                                       .output = output->write.get(),
                                       .error = error->write.get()});
    if (!started) {
      const int failed = started.error();
      return std::unexpected(RunError{failed == ENOENT ? RunError::Kind::not_found : RunError::Kind::start, failed});
    }
    pid = *started;
  }
  Child child(pid);
  // Only the child holds the write ends now, so the reads end with it.
  output->write.reset();
  error->write.reset();

  Finished finished;
  auto drained = drain(output->read, finished.standard_output, error->read, finished.standard_error, deadline);
  if (!drained) return std::unexpected(drained.error());
  // The text read so far is dropped with `finished`, and `child` kills the group on the way out.
  if (!*drained) return std::unexpected(RunError{RunError::Kind::timed_out, 0});

  // The streams have ended; the program usually has too, but one that
  // closed them and kept running still gets only the time left.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    int failure = 0;
    if (const auto status = child.try_reap(failure)) {
      if (WIFEXITED(*status)) finished.exit_code = WEXITSTATUS(*status);
      if (WIFSIGNALED(*status)) finished.signal = WTERMSIG(*status);
      return finished;
    }
    if (failure != 0) return std::unexpected(RunError{RunError::Kind::io, failure});
    if (left_until(deadline).count() == 0) return std::unexpected(RunError{RunError::Kind::timed_out, 0});
    std::this_thread::sleep_for(pause);
    // The waits double from 100 microseconds (200, 400, up to 6400) and then stay at 10 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace vostrek::process
