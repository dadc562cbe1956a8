#pragma once
// Starts a program with pipes on its standard streams and drives it from a
// test: write standard input, read output lines with time limits, send
// signals, wait for the exit status. The child is killed if a test leaves it.
// Its sanitizer reports go to files of a folder of its own, so a report is
// seen whether or not the test reads the child's standard error; end_fault()
// says how it ended when that was not cleanly (testing/clean_end.h).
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

  // Ends the child, when it still runs, as the desktop host does (SIGTERM,
  // then SIGKILL after `limit`), and says what was wrong with its end: a
  // signal, a status other than 0, a stop that took longer than `limit`, a
  // sanitizer report. Empty when it ended cleanly, or when the test ended it
  // on purpose (send_signal with SIGKILL, or ended_on_purpose()) and it wrote
  // no report.
  std::string end_fault(std::chrono::milliseconds limit = 60s);
  // The test drove the child to a failing end on purpose (a refused start,
  // a signal of its own choosing).
  void ended_on_purpose() { on_purpose_ = true; }
  // What its sanitizers reported; empty when nothing.
  std::string sanitizer_report() const;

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
  std::string reports_;  // the folder of its sanitizer reports
  bool on_purpose_ = false;
  Stream out_;
  Stream err_;
  std::optional<ExitStatus> exited_;
};

}  // namespace vostrek::testing
