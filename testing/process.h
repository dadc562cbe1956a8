#pragma once
// Starts a program with pipes on its standard streams and drives it from a
// test: write standard input, read output lines with time limits, send
// signals, wait for the exit status. The child is killed if a test leaves it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::testing {

using namespace std::chrono_literals;

// How a child ended: an exit status, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Process {
 public:
  // argv[0] is `binary`; `args` follow. The child gets `environment`
  // ("NAME=value" entries) when given, else this process's.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::optional<std::vector<std::string>>& environment = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  void write_stdin(std::string_view bytes);
  void close_stdin();
  void send_signal(int signal);

  // One line without its "\n"; none when the stream ended or time ran out.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout = 20s);
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout = 20s);
  // Everything up to end of stream (what was left after earlier line reads).
  std::string read_stdout_to_end(std::chrono::milliseconds timeout = 20s);
  std::string read_stderr_to_end(std::chrono::milliseconds timeout = 20s);

  // None when it is still running after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = 20s);
  bool running();

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool ended = false;
  };
  // Reads what is available within the deadline; false when time ran out.
  bool fill(Stream& stream, std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_line(Stream& stream, std::chrono::milliseconds timeout);
  std::string read_to_end(Stream& stream, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  Stream out_;
  Stream err_;
  std::optional<ExitStatus> exited_;
};

// For a test that started a program and did not end it on purpose: the
// program still runs, and once its standard input is closed it ends
// within `limit` with exit status 0 and no sanitizer report among the
// standard error lines the test had not read. Empty when so; else what
// went wrong, with the rest of its standard error. A program that does not
// end is killed.
std::string end_cleanly(Process& process, std::chrono::milliseconds limit = 30s);

}  // namespace vostrek::testing
