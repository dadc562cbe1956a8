#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vostrek::testing {

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::optional<std::vector<std::string>>& environment) {
  int in[2], out[2], err[2];
  must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts with default signal dispositions and an empty mask,
  // whatever the test runner has set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  const int spawned =
      ::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    errno = spawned;
    must(false, "posix_spawn");
  }
  stdin_fd_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_stdin();
  if (out_.fd >= 0) ::close(out_.fd);
  if (err_.fd >= 0) ::close(err_.fd);
}

void Process::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto wrote = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    must(wrote > 0, "write to the child's standard input");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

void Process::send_signal(int signal) { must(::kill(pid_, signal) == 0, "kill"); }

bool Process::fill(Stream& stream, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd watched{.fd = stream.fd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  must(ready >= 0, "poll");
  if (ready == 0) return false;
  char chunk[4096];
  const auto got = ::read(stream.fd, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    stream.ended = true;
    return true;
  }
  stream.buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> Process::read_line(Stream& stream, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = stream.buffer.find('\n'); end != std::string::npos) {
      std::string line = stream.buffer.substr(0, end);
      stream.buffer.erase(0, end + 1);
      return line;
    }
    if (stream.ended || !fill(stream, deadline)) return std::nullopt;
  }
}

std::string Process::read_to_end(Stream& stream, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stream.ended && fill(stream, deadline)) {
  }
  return std::exchange(stream.buffer, {});
}

std::optional<std::string> Process::read_stdout_line(std::chrono::milliseconds timeout) {
  return read_line(out_, timeout);
}
std::optional<std::string> Process::read_stderr_line(std::chrono::milliseconds timeout) {
  return read_line(err_, timeout);
}
std::string Process::read_stdout_to_end(std::chrono::milliseconds timeout) { return read_to_end(out_, timeout); }
std::string Process::read_stderr_to_end(std::chrono::milliseconds timeout) { return read_to_end(err_, timeout); }

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      if (WIFEXITED(status)) exited_ = ExitStatus{.code = WEXITSTATUS(status), .signal = std::nullopt};
      if (WIFSIGNALED(status)) exited_ = ExitStatus{.code = std::nullopt, .signal = WTERMSIG(status)};
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return exited_;
}

bool Process::running() { return !wait(0ms).has_value(); }

std::string end_cleanly(Process& process, std::chrono::milliseconds limit) {
  if (!process.running()) return "the program had already ended: " + process.read_stderr_to_end(1s);
  process.close_stdin();
  auto status = process.wait(limit);
  if (!status) {
    process.send_signal(SIGKILL);
    process.wait();
    return "the program did not end after its standard input closed: " + process.read_stderr_to_end(1s);
  }
  std::string err = process.read_stderr_to_end(1s);
  if (status->signal) return "the program ended by signal " + std::to_string(*status->signal) + ": " + err;
  if (status->code != 0) return "the program ended with status " + std::to_string(*status->code) + ": " + err;
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    if (err.find(report) != std::string::npos) return "a sanitizer report: " + err;
  }
  return {};
}

}  // namespace vostrek::testing
