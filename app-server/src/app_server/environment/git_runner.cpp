/*
 * Runs one prepared command in a process group of its own, collects its output within size and
 * time limits, and sees to it that the whole group ends. run_prepared_command takes one of four
 * slots, starts the child and polls its pipes until the leader exits or a limit is hit;
 * RunningCommand then kills what is left of the group. A group that survives 100 ms of this is
 * handed, together with its slot, to background clean-up threads. The slot count therefore covers
 * stuck groups as well as running commands, and a slot is free again only when its group is gone.
 */
#include "app_server/environment/git_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "support/process/spawn.h"

namespace vostrek::app_server::environment {

namespace {

// Counts running commands and handed-off groups together, so four stuck groups block every new
// command until one of them ends.
constexpr std::uint64_t slot_limit = 4;
constexpr std::size_t read_chunk = 8192;
// How long the caller itself waits for the group to disappear before it passes the work on.
constexpr auto handoff_after = std::chrono::milliseconds(100);
constexpr auto kill_retry = std::chrono::milliseconds(5);
// Where pidfd_open is missing the leader is polled as often as this.
constexpr auto leader_poll = std::chrono::milliseconds(10);

// Raised only by take_slot and lowered only by release_slot; each successful take needs exactly
// one release.
std::atomic<std::uint64_t> active_count{0};
// Handed-off groups not yet gone. Each of them is counted in active_count too.
std::atomic<std::uint64_t> stuck_count{0};
std::atomic<test_hooks::GroupKill> group_kill_hook{nullptr};

// Returns 0 as soon as one member could be signalled, and zombies count as members. A hook must
// set errno on failure as killpg does, because cleanup_until reads it.
int kill_group(pid_t group) {
  if (auto hook = group_kill_hook.load()) return hook(group, SIGKILL);
  return ::killpg(group, SIGKILL);
}

// A result of -1 is not an error for the callers: they then poll the leader at intervals and
// signal it by its pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void signal_pidfd(int pidfd) {
#ifdef SYS_pidfd_send_signal
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
#else
  (void)pidfd;
#endif
}

// The variable becomes -1 as it is closed, so a second call does nothing and cannot close a
// descriptor that has since reused the number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Whether any process of the group is still running. Killed members that
// are not our children stay zombies until their new parent reaps them, and
// an init that reaps late would keep every kill of the group succeeding:
// a group of zombies only is gone as far as the clean-up is concerned.
bool group_has_live_member(pid_t group) {
  DIR* processes = ::opendir("/proc");
  // Without /proc nothing can be ruled out, so the group counts as alive and the clean-up goes on
  // until its deadline.
  if (processes == nullptr) return true;
  bool live = false;
  while (!live) {
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain ')' or spaces, so fields are
    // read after the last one: "42 (a) b) S 1 40" gives state S, parent 1, group 40.
    const auto close = stat.rfind(')');
    // A process that ended since readdir leaves an empty text and is skipped.
    if (close == std::string::npos) continue;
    // ") S ppid pgrp ...": the state, then the parent, then the group.
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) continue;
    live = process_group == group && state != 'Z' && state != 'X';
  }
  ::closedir(processes);
  return live;
}

// EPERM means that members exist but none of them may be signalled. It ends the killing only once
// the leader has exited, since before that the leader still has to be dealt with.
bool process_group_is_gone(int error_number, bool leader_exited) {
  return error_number == ESRCH || error_number == EINVAL || (leader_exited && error_number == EPERM);
}

// The leader of one started group and what is known of it.
struct GroupHandle {
  // Also the id of the group, since the leader is started in a group of its own.
  pid_t pid = -1;
  // -1 where pidfd_open failed. Copies of the handle share this descriptor and none closes it by
  // itself; whoever holds the handle last must.
  int pidfd = -1;
  bool leader_exited = false;
  bool leader_reaped = false;
  std::optional<int> status;  // the leader's wait status once reaped
};

// Reaps, without waiting, members of the group that are our own children
// (the leader always; others when the server is PID 1 or a subreaper), so
// that zombies do not keep every kill of the group succeeding.
void reap_own_members(GroupHandle& group) {
  for (;;) {
    int status = 0;
    // A negative pid means any child in that group. Each call reaps one, so the loop runs until 0
    // (none has exited yet) or an error such as no children left.
    const pid_t done = ::waitpid(-group.pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    if (done == group.pid) {
      group.leader_exited = true;
      group.leader_reaped = true;
      group.status = status;
    }
  }
}

// Asks for the leader alone and does nothing once it is reaped, because from then on the pid may
// belong to another process.
void try_reap_leader(GroupHandle& group) {
  if (group.leader_reaped) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(group.pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == group.pid) {
    group.leader_exited = true;
    group.leader_reaped = true;
    group.status = status;
  }
}

// True once the group is gone and its leader reaped; false at the deadline.
bool cleanup_until(GroupHandle& group, Clock::time_point deadline) {
  // First phase: kill the whole group until no member runs. The deadline is tested before any
  // signal is sent, and exited children are reaped before each kill so that they do not make it
  // succeed.
  for (;;) {
    if (Clock::now() >= deadline) return false;
    reap_own_members(group);
    if (kill_group(group.pid) == 0) {
      // A successful kill proves little, as zombies accept signals; /proc decides whether anything
      // still runs.
      if (group.leader_reaped && !group_has_live_member(group.pid)) break;
      std::this_thread::sleep_for(kill_retry);
      continue;
    }
    // errno still holds kill_group's result here, so no call may be put between the two.
    if (process_group_is_gone(errno, group.leader_exited)) break;
    std::this_thread::sleep_for(kill_retry);
  }
  // Second phase: the group is gone, but the leader may not have been reaped yet. Leaving now
  // would keep it as a zombie and lose its status.
  for (;;) {
    if (Clock::now() >= deadline) return false;
    if (!group.leader_reaped) {
      // Through the pidfd: a reaped leader's pid may already be another's.
      if (group.pidfd >= 0) {
        signal_pidfd(group.pidfd);
      } else {
        ::kill(group.pid, SIGKILL);
      }
      try_reap_leader(group);
    }
    if (group.leader_reaped) return true;
    std::this_thread::sleep_for(kill_retry);
  }
}

void release_slot() { active_count.fetch_sub(1); }

// Keeps killing a handed-off group until it is gone, then gives its slot back.
void cleanup_supervisor(GroupHandle group) {
  // Serves both as the time for one attempt and as the pause after it: 25, 50, 100, 200, 400, 800
  // and then 1000 ms. There is no last attempt; the thread stays with the group until it is gone.
  auto delay = std::chrono::milliseconds(25);
  while (!cleanup_until(group, Clock::now() + delay)) {
    std::this_thread::sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1));
  }
  close_fd(group.pidfd);
  stuck_count.fetch_sub(1);
  release_slot();
}

// A bounded first-in, first-out queue from the runner to the clean-up threads; the mutex guards
// the items and the condition variable wakes one waiting thread per item.
class CleanupChannel {
 public:
  // Every queued group holds a slot, so a capacity no smaller than slot_limit means that the queue
  // cannot be full when a group is offered. Raise both together.
  static constexpr std::size_t capacity = 4;

  bool offer(GroupHandle group) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity) return false;
      items_.push_back(group);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
    return true;
  }

  GroupHandle receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    GroupHandle group = items_.front();
    items_.pop_front();
    return group;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<GroupHandle> items_;
};

// Started on the first hand-off and kept for the life of the process; none
// when no clean-up thread could be started.
CleanupChannel* cleanup_sender() {
  // Initialization of a function's static runs once even when several threads arrive together; the
  // others wait for it.
  static CleanupChannel* const sender = []() -> CleanupChannel* {
    auto* channel = new CleanupChannel;  // lives as long as its threads
    int started = 0;
    for (int index = 0; index < 4; ++index) {
      try {
        std::thread worker([channel, index] {
          // Linux allows 15 characters in a thread name, and "vostrek-gitcl-0" has exactly 15.
          const std::string name = "vostrek-gitcl-" + std::to_string(index);
          // A name that does not fit changes nothing else.
          ::pthread_setname_np(::pthread_self(), name.c_str());
          for (;;) cleanup_supervisor(channel->receive());
        });
        worker.detach();
        // A thread that cannot be started is skipped: even one is enough to serve the queue, only
        // more slowly.
        ++started;
      } catch (const std::system_error&) {
      }
    }
    return started > 0 ? channel : nullptr;
  }();
  return sender;
}

// Owns a started command's group and slot; every path out of the runner
// ends in release().
class RunningCommand {
 public:
  RunningCommand(GroupHandle group) : group_(group) {}
  ~RunningCommand() { release(); }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  GroupHandle& group() { return group_; }

  // Needed after a normal exit too, since the leader may have left descendants running in its
  // group. Only the first call has an effect.
  void finish_or_handoff() {
    if (finished_) return;
    if (cleanup_until(group_, Clock::now() + handoff_after)) {
      finished_ = true;
      return;
    }
    // The slot travels with the group.
    holds_slot_ = false;
    // Raised before the group is offered: a clean-up thread may finish and lower the count at
    // once, and an unsigned count below zero would wrap.
    stuck_count.fetch_add(1);
    // Leaves an empty handle behind, so release() does not close the pidfd that now travels with
    // the group. The leader's status goes with it and must be copied beforehand.
    GroupHandle item = std::exchange(group_, GroupHandle{});
    CleanupChannel* channel = cleanup_sender();
    // With no thread to take it, the group is cleaned up right here, and the caller waits until it
    // is gone.
    if (channel == nullptr || !channel->offer(item)) cleanup_supervisor(item);
    finished_ = true;
  }

  // Gives the slot back last, after the group is gone, unless the slot was handed off with it.
  void release() {
    if (released_) return;
    released_ = true;
    finish_or_handoff();
    close_fd(group_.pidfd);
    if (holds_slot_) release_slot();
  }

 private:
  GroupHandle group_;
  bool holds_slot_ = true;
  bool finished_ = false;
  bool released_ = false;
};

// One output pipe of the child: `fd` is -1 once the pipe has ended or gone over its cap, and `cap`
// is the most bytes `buffer` may hold.
struct Stream {
  int fd = -1;
  std::string buffer;
  std::size_t cap = 0;
};

// Reads what is there now; false on a read error (errno kept).
bool read_available(Stream& stream, bool& exceeded) {
  std::array<char, read_chunk> chunk;
  // Reads until the pipe is empty, so the descriptor must be non-blocking; the cap bounds the loop
  // when the child writes without pause.
  for (;;) {
    const ssize_t got = ::read(stream.fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    // End of the stream: closing it here takes it out of the next poll, which would otherwise
    // return at once every time.
    if (got == 0) {
      close_fd(stream.fd);
      return true;
    }
    const auto n = static_cast<std::size_t>(got);
    // Exactly `cap` bytes are allowed: with a cap of 10 and 8 held, 2 more fit, while 3 more set
    // `exceeded` and the whole chunk is dropped.
    if (stream.buffer.size() + n > stream.cap) {
      exceeded = true;
      close_fd(stream.fd);
      return true;
    }
    stream.buffer.append(chunk.data(), n);
  }
}

int poll_timeout(Clock::duration left, bool have_pidfd) {
  // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
  // deadline.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
  if (!have_pidfd) wait = std::min<std::chrono::milliseconds>(wait, leader_poll);
  // The upper bound keeps the value within int; after at most a second the caller's loop works out
  // the time left again.
  return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000));
}

bool take_slot() {
  std::uint64_t current = active_count.load();
  while (current < slot_limit) {
    // On failure `current` is reloaded with the present count and tested against the limit again,
    // so two threads cannot both take the last slot. A full house gives false at once, without
    // waiting.
    if (active_count.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

}  // namespace

GitRunError GitRunError::read_failed_errno(int error_number) { return read_failed(std::strerror(error_number)); }

std::string_view GitRunError::code() const noexcept {
  switch (kind_) {
    case Kind::spawn_failed:
      return "git_unavailable";
    case Kind::timed_out:
      return "git_timeout";
    case Kind::output_too_large:
      return "git_output_too_large";
    case Kind::read_failed:
      return "git_output_failed";
    case Kind::cleanup_busy:
      // The same code a busy inspector answers with, so clients see one kind of overload.
      return "inspection_capacity";
    case Kind::unsupported_filter:
      return "unsupported_filter";
    case Kind::unsupported_submodule:
      return "unsupported_submodule";
  }
  return "git_failed";
}

std::string GitRunError::display() const {
  switch (kind_) {
    case Kind::spawn_failed:
      return "Git is not installed or could not be started: " + text_;
    case Kind::timed_out:
      return "Git inspection exceeded its " + format_duration(limit_) + " timeout";
    case Kind::output_too_large:
      return "Git inspection produced more output than Vostrek will accept";
    case Kind::read_failed:
      return "Git inspection failed while reading process output: " + text_;
    case Kind::cleanup_busy:
      return "Git inspection cleanup capacity is busy (" + std::to_string(stuck_) + " stuck cleanups)";
    case Kind::unsupported_filter:
      return "Exact Git change counts are unavailable because a content filter applies";
    case Kind::unsupported_submodule:
      return "Exact Git change counts are unavailable for initialized submodules";
  }
  return {};
}

// Uses the largest unit that fits and a decimal fraction without trailing zeros: 2 s gives "2s"
// and 1500 ms gives "1.5s". Negative durations count as zero.
std::string format_duration(Clock::duration duration) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* suffix;
  };
  static constexpr std::array<Unit, 4> units{
      {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}}};
  for (const auto& unit : units) {
    // The last unit is taken whatever the value, so zero comes out as "0ns".
    if (nanoseconds < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(nanoseconds / unit.size);
    if (const auto rest = nanoseconds % unit.size; rest != 0) {
      std::string fraction = std::to_string(rest);
      // Restores the leading zeros that to_string drops: 1,050,000 ns is 1 ms with a rest of
      // 50000, padded to "050000" and trimmed to "05", giving "1.05ms".
      fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
      while (fraction.back() == '0') fraction.pop_back();
      text += '.' + fraction;
    }
    return text + unit.suffix;
  }
  return "0ns";
}

// There is no exit code when a signal ended the command.
std::string git_failure_message(std::optional<std::int32_t> exit_code) {
  if (!exit_code) return "Git inspection was terminated before it returned a status.";
  return "Git inspection failed with exit status " + std::to_string(*exit_code) + ".";
}

GitResult<Clock::duration> remaining_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(GitRunError::timed_out(std::chrono::seconds(2)));
  return left;
}

std::uint64_t active_commands() { return active_count.load(); }
std::uint64_t stuck_cleanups() { return stuck_count.load(); }

// A null pointer brings back the real killpg.
void test_hooks::set_group_kill(GroupKill kill) { group_kill_hook.store(kill); }

GitResult<GitOutput> run_prepared_command(const PreparedCommand& command, Clock::duration timeout) {
  // Fixed before the child is started, so the time to start it counts against the timeout.
  const auto deadline = Clock::now() + timeout;
  if (!take_slot()) return std::unexpected(GitRunError::cleanup_busy(stuck_count.load()));

  // Starting at -1 lets close_all run after a partial failure and skip what was never opened.
  int out_ends[2] = {-1, -1};
  int err_ends[2] = {-1, -1};
  // A socket rather than a pipe for the input: a send to a reader that went
  // away fails with EPIPE instead of raising SIGPIPE in the server.
  int in_ends[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_ends[0], &out_ends[1], &err_ends[0], &err_ends[1], &in_ends[0], &in_ends[1]}) close_fd(*fd);
  };
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; an
  // inherited write end would hold the pipe open after this command is done.
  if (::pipe2(out_ends, O_CLOEXEC) != 0 || ::pipe2(err_ends, O_CLOEXEC) != 0 ||
      (command.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_ends) != 0)) {
    // Saved first, because the close calls may overwrite errno.
    const int failed = errno;
    close_all();
    release_slot();
    return std::unexpected(GitRunError::spawn_failed(std::strerror(failed)));
  }
  auto started = process::spawn_in_own_group({.program = command.program,
                                              .arguments = command.arguments,
                                              .environment = command.environment,
                                              .working_directory = command.working_directory,
                                              .input = command.input ? in_ends[1] : -1,
                                              .output = out_ends[1],
                                              .error = err_ends[1]});
  // The server's copies of the child's ends must go, or the pipes would never report their end
  // while the server itself held them open.
  close_fd(out_ends[1]);
  close_fd(err_ends[1]);
  close_fd(in_ends[1]);
  if (!started) {
    close_all();
    // No RunningCommand exists yet, so the slot is given back by hand; from the next step on its
    // destructor does that on every return.
    release_slot();
    return std::unexpected(GitRunError::spawn_failed(std::strerror(started.error())));
  }
  RunningCommand running(GroupHandle{.pid = *started, .pidfd = open_pidfd(*started)});
  Stream output{.fd = std::exchange(out_ends[0], -1), .buffer = {}, .cap = command.output_cap};
  Stream error{.fd = std::exchange(err_ends[0], -1), .buffer = {}, .cap = standard_error_cap};
  int input_fd = std::exchange(in_ends[0], -1);
  // Declared after `running` and so destroyed before it: on an early return the pipes close first
  // and the group is killed afterwards.
  struct Closer {
    Stream& output;
    Stream& error;
    int& input;
    ~Closer() {
      close_fd(output.fd);
      close_fd(error.fd);
      close_fd(input);
    }
  } closer{output, error, input_fd};
  output.buffer.reserve(std::min(output.cap, read_chunk));
  error.buffer.reserve(std::min(error.cap, read_chunk));
  // read_available reads until the pipe would block; with a blocking descriptor it would hang
  // there, past the deadline.
  for (int fd : {output.fd, error.fd, input_fd}) {
    if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return std::unexpected(GitRunError::read_failed_errno(errno));
    }
  }

  GroupHandle& group = running.group();
  std::size_t input_sent = 0;
  bool exceeded = false;
  std::optional<GitRunError> failure;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      failure = GitRunError::timed_out(timeout);
      break;
    }
    // Tested at the start of the next pass; if the leader exits in the same pass, the check after
    // the loop still reports it.
    if (exceeded) {
      failure = GitRunError::output_too_large();
      break;
    }
    std::array<pollfd, 4> watched{};
    nfds_t count = 0;
    auto watch = [&](int fd, short events) { watched[count++] = pollfd{.fd = fd, .events = events, .revents = 0}; };
    if (output.fd >= 0) watch(output.fd, POLLIN);
    if (error.fd >= 0) watch(error.fd, POLLIN);
    if (group.pidfd >= 0) watch(group.pidfd, POLLIN);
    if (input_fd >= 0) watch(input_fd, POLLOUT);
    const int ready = ::poll(watched.data(), count, poll_timeout(left, group.pidfd >= 0));
    // An interrupted poll simply goes on, since a read with nothing to fetch returns at once. The
    // streams are tried on every pass for the same reason, without looking at `revents`.
    if (ready < 0 && errno != EINTR) {
      failure = GitRunError::read_failed_errno(errno);
      break;
    }
    if (output.fd >= 0 && !read_available(output, exceeded)) {
      failure = GitRunError::read_failed_errno(errno);
      break;
    }
    if (error.fd >= 0 && !read_available(error, exceeded)) {
      failure = GitRunError::read_failed_errno(errno);
      break;
    }
    if (input_fd >= 0) {
      const std::string& input = *command.input;
      while (input_sent < input.size()) {
        const ssize_t sent =
            ::send(input_fd, input.data() + input_sent, std::min<std::size_t>(input.size() - input_sent, 65536),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        // Either the socket is full for now or the reader is gone; errno tells the two apart just
        // below.
        if (sent < 0) break;
        input_sent += static_cast<std::size_t>(sent);
      }
      // Done, or the reader went away: either way the input ends here.
      if (input_sent == input.size() || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_fd(input_fd);
      }
    }
    try_reap_leader(group);
    // The leader's exit ends the loop, not the end of the pipes, because a descendant may hold
    // those open for much longer.
    if (group.leader_reaped) break;
  }
  // Copied now because a hand-off in the next call replaces the group with an empty handle.
  const std::optional<int> status = group.status;
  running.finish_or_handoff();
  // The group is gone: what is left in the pipes is all there will be,
  // unless something outside the group holds them, which is not waited for.
  if (!failure) {
    // Fetches what was written between the last read and the exit; without this, the tail of a
    // short command's output could be lost.
    if ((output.fd >= 0 && !read_available(output, exceeded)) || (error.fd >= 0 && !read_available(error, exceeded))) {
      failure = GitRunError::read_failed_errno(errno);
    }
  }
  // Comes before `failure`, so output over the cap is reported as such even if the deadline passed
  // on the same pass.
  if (exceeded) return std::unexpected(GitRunError::output_too_large());
  if (failure) return std::unexpected(std::move(*failure));
  GitOutput done{.stdout_bytes = std::move(output.buffer), .stderr_bytes = std::move(error.buffer)};
  // A leader ended by a signal gets no exit code, so it does not count as a success.
  if (status && WIFEXITED(*status)) done.exit_code = WEXITSTATUS(*status);
  done.success = done.exit_code == 0;
  return done;
}

}  // namespace vostrek::app_server::environment
