/*
 * Starts a child program with its three standard streams on pipes, and reads, signals and reaps it
 * under deadlines. Output passes from a pipe through `fill` into a per-stream buffer, from which
 * the line and to-end readers take it. `wait` is where a normal end is reaped and stored in
 * `exited_`, which the other methods consult before they signal or wait again. Each child gets its
 * own folder for sanitizer reports; `end_fault` reads it, so it must be called before the
 * destructor deletes the folder.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/temp_dir.h"

extern char** environ;

namespace vostrek::testing {

namespace {

// Reads `errno`, so it has to follow the failed call directly, with nothing between that could
// change it.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// `entries` with the sanitizers' reports sent to `folder`: what the
// entries already set for them stays, the log path comes last and wins.
std::vector<std::string> with_report_folder(std::vector<std::string> entries, const std::string& folder) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    const std::string path = "log_path=" + folder + "/" + (name[0] == 'A' ? "asan" : "ubsan");
    bool found = false;
    for (auto& entry : entries) {
      if (!entry.starts_with(prefix)) continue;
      // `ASAN_OPTIONS=a=1` becomes `ASAN_OPTIONS=a=1:log_path=<folder>/asan`; an entry with no
      // value gets no colon.
      entry += (entry.size() == prefix.size() ? "" : ":") + path;
      found = true;
    }
    if (!found) entries.push_back(prefix + path);
  }
  return entries;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

std::string signal_name(int signal) {
  // The abbreviation lacks its prefix: SIGTERM comes back as `TERM`. Numbers without a name give
  // null and are printed as digits.
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::optional<std::vector<std::string>>& environment) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the copies made by
  // `adddup2` stay open. If the child held the write end of its own input, closing it here would
  // never show it an end.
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

  // These pointers borrow from `binary` and `args`, and `envp` borrows from `entries`, so the
  // strings must live until the spawn call returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // `mkdtemp` replaces the six X characters in place, which is why the path is a mutable string.
  std::string folder = (TempDir::root(TempDir::Medium::memory) / "vostrek-reports-XXXXXX").string();
  must(::mkdtemp(folder.data()) != nullptr, "mkdtemp");
  reports_ = folder;
  const std::vector<std::string> entries =
      with_report_folder(environment ? *environment : inherited_environment(), reports_);
  std::vector<char*> envp;
  for (const auto& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    // `posix_spawn` returns its error code instead of setting `errno`, where `must` looks for it.
    errno = spawned;
    must(false, "posix_spawn");
  }
  // The child's ends are already closed on this side; with a write end still open here, reading
  // output would never reach the end.
  stdin_fd_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so only a child not yet seen to exit is
  // killed. The blocking wait then keeps it from staying a zombie.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_stdin();
  if (out_.fd >= 0) ::close(out_.fd);
  if (err_.fd >= 0) ::close(err_.fd);
  std::error_code ignored;
  if (!reports_.empty()) std::filesystem::remove_all(reports_, ignored);
}

void Process::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part: if 4096 of 10000 bytes go out, the loop continues with the
    // other 5904.
    const auto wrote = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    must(wrote > 0, "write to the child's standard input");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void Process::close_stdin() {
  // Setting the descriptor to -1 makes a second call, or the destructor's, do nothing.
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

void Process::send_signal(int signal) {
  // SIGTERM and SIGINT ask for the clean stop a program owes; any other
  // signal ends it on the test's purpose.
  if (signal != SIGTERM && signal != SIGINT && signal != 0) on_purpose_ = true;
  must(::kill(pid_, signal) == 0, "kill");
}

// True means the caller should look at the stream again, even if an interrupt brought no data;
// false means the time is up. End of file and a read error both set `ended`.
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
    // With `ab\ncd` buffered this returns `ab` and keeps `cd`. An unfinished last line is not
    // returned here, but stays in the buffer for `read_to_end`.
    if (const auto end = stream.buffer.find('\n'); end != std::string::npos) {
      std::string line = stream.buffer.substr(0, end);
      stream.buffer.erase(0, end + 1);
      return line;
    }
    if (stream.ended || !fill(stream, deadline)) return std::nullopt;
  }
}

std::string Process::read_to_end(Stream& stream, std::chrono::milliseconds timeout) {
  // Fixed once, so output that trickles in cannot extend the timeout. When time runs out, the text
  // so far is returned and removed from the buffer.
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
    // A child can be reaped only once, so the result is kept in `exited_` and later calls return
    // it without asking again. A timeout of zero still checks once.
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

std::string Process::sanitizer_report() const {
  std::string out;
  std::error_code missing;
  // With the error code, a folder that cannot be opened counts as having no reports instead of
  // throwing.
  for (const auto& file : std::filesystem::directory_iterator(reports_, missing)) {
    std::ifstream in(file.path());
    std::ostringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

std::string Process::end_fault(std::chrono::milliseconds limit) {
  std::string fault;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait(limit)) {
      ::kill(pid_, SIGKILL);
      wait();
      fault = "did not stop within " + std::to_string(limit.count()) + " ms of SIGTERM";
    }
  }
  const auto ended = wait(0ms);
  // A stop that needed SIGKILL already has its fault, so that signal is not reported as well. A
  // deliberate kill skips these checks, but not the one for sanitizer reports. A program that lets
  // SIGTERM end it is at fault here, as it never exited with status 0.
  if (fault.empty() && !on_purpose_ && ended) {
    if (ended->signal) fault = "ended by " + signal_name(*ended->signal);
    if (ended->code && *ended->code != 0) fault = "exited with status " + std::to_string(*ended->code);
    // What it wrote last, unread by the test, says why.
    if (!fault.empty()) {
      // The limit matters when a process started by the child still holds the pipe open after the
      // child has gone.
      const std::string rest = read_to_end(err_, 2s);
      std::size_t from = rest.size();
      // Steps back one newline per round. The first round usually finds the newline closing the
      // text, so 41 rounds keep the last 40 lines; shorter text is kept whole.
      for (int lines = 0; lines <= 40 && from > 0; ++lines) {
        const std::size_t newline = rest.rfind('\n', from - 1);
        from = newline == std::string::npos ? 0 : newline;
      }
      if (!rest.empty()) fault += "; the end of its standard error:\n" + rest.substr(from);
    }
  }
  if (const std::string report = sanitizer_report(); !report.empty()) {
    fault += (fault.empty() ? "" : "; ") + std::string("wrote a sanitizer report:\n") + report;
  }
  return fault;
}

}  // namespace vostrek::testing
