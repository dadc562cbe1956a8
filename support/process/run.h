#pragma once
// Runs an outside program to its end and captures what it printed:
//
//   process::Command git{.program = "git", .arguments = {"-C", folder, "rev-parse", "HEAD"},
//                        .environment = process::current_environment()};
//   auto done = process::run(git, std::chrono::seconds(30));
//
// The program is started directly, never through a shell: each argument
// reaches it as one argv entry, whatever characters it holds. Its standard
// input is empty (/dev/null), its working directory the caller's, and it
// inherits no descriptor beyond the three standard ones where the C library
// can close them (glibc 2.34 and later).
//
// `run` blocks its thread until the program ends; an asynchronous caller
// runs it on the blocking pool. A program still running at the time limit
// is killed with its whole process group (a wrapper script's children too)
// and reported as `timed_out`; what it printed is dropped.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vostrek::process {

struct Command {
  // A path, or a name looked up in the PATH of this process.
  std::string program;
  // argv[1] onwards; argv[0] is the program.
  std::vector<std::string> arguments;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
};

struct Finished {
  // The exit status when the program exited, the signal when one ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string standard_output;
  std::string standard_error;

  bool success() const noexcept { return exit_code == 0; }
};

struct RunError {
  enum class Kind {
    not_found,  // no such program
    start,      // it exists but cannot be started (permissions, limits)
    timed_out,  // killed at the time limit
    io,         // reading its output or waiting for it failed
  };
  Kind kind = Kind::start;
  int error_number = 0;  // errno, except for timed_out

  // The operating system's text for the error number, or "timed out".
  std::string text() const;
};

[[nodiscard]] std::expected<Finished, RunError> run(const Command& command, std::chrono::milliseconds timeout);

// This process's environment, in order, as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace vostrek::process
