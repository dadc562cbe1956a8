#pragma once
// The one runner every Git command of the working-directory inspection goes
// through, bounded in time, in output and in leftovers:
//
//   PreparedCommand command = standard_command(folder, overrides, {"rev-parse", "--show-toplevel"});
//   auto output = run_prepared_command(command, std::chrono::milliseconds(500));
//
// A command runs as the leader of a fresh process group. Its output streams
// are read into capped buffers while one poll() waits on them and on a
// pidfd of the leader, so a command costs what Git costs. Whatever the
// outcome, the whole group is killed and its members that are our own
// children reaped before the command's slot is given back; a group that
// outlives 100 ms of that goes to four clean-up threads, and while four
// commands are running or stuck in clean-up every new one is refused with
// CleanupBusy: a stuck Git never makes the server pile up processes.
//
// The runner blocks its thread; the inspector calls it on its own pool.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vostrek::app_server::environment {

using Clock = std::chrono::steady_clock;

struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::int32_t> exit_code;  // absent when a signal ended it
  bool success = false;
};

class GitRunError {
 public:
  enum class Kind {
    spawn_failed,
    timed_out,
    output_too_large,
    read_failed,
    cleanup_busy,
    unsupported_filter,
    unsupported_submodule,
  };

  static GitRunError spawn_failed(std::string os_text) { return {Kind::spawn_failed, std::move(os_text)}; }
  static GitRunError timed_out(Clock::duration limit) {
    GitRunError error{Kind::timed_out, {}};
    error.limit_ = limit;
    return error;
  }
  static GitRunError output_too_large() { return {Kind::output_too_large, {}}; }
  // An operating system's error text or one of the fixed sentences.
  static GitRunError read_failed(std::string text) { return {Kind::read_failed, std::move(text)}; }
  static GitRunError read_failed_errno(int error_number);
  static GitRunError cleanup_busy(std::uint64_t stuck) {
    GitRunError error{Kind::cleanup_busy, {}};
    error.stuck_ = stuck;
    return error;
  }
  static GitRunError unsupported_filter() { return {Kind::unsupported_filter, {}}; }
  static GitRunError unsupported_submodule() { return {Kind::unsupported_submodule, {}}; }

  Kind kind() const noexcept { return kind_; }
  Clock::duration limit() const noexcept { return limit_; }
  const std::string& detail() const noexcept { return text_; }
  // The reason code of the "unavailable" snapshot made from this error.
  std::string_view code() const noexcept;
  std::string display() const;

 private:
  GitRunError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  Clock::duration limit_{};
  std::uint64_t stuck_ = 0;
};

template <typename T>
using GitResult = std::expected<T, GitRunError>;

// "2s", "1.5s", "250ms", "3.5µs", "12ns": the largest unit that is at least
// one, with the exact fraction of it and no trailing zeros.
std::string format_duration(Clock::duration duration);

// "Git inspection failed with exit status {}." or, for a signal, "Git
// inspection was terminated before it returned a status."
std::string git_failure_message(std::optional<std::int32_t> exit_code);

inline constexpr std::size_t standard_output_cap = 262144;
inline constexpr std::size_t standard_error_cap = 32768;
// The path listings print about 90 bytes per tracked file.
inline constexpr std::size_t listing_output_cap = 16777216;

struct PreparedCommand {
  std::string program = "git";
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // the child's whole environment
  std::optional<std::string> working_directory;
  std::optional<std::string> input;  // none: /dev/null
  std::size_t output_cap = standard_output_cap;
};

[[nodiscard]] GitResult<GitOutput> run_prepared_command(const PreparedCommand& command, Clock::duration timeout);

// The time left before `deadline`, or TimedOut(2 s) when none is left.
[[nodiscard]] GitResult<Clock::duration> remaining_until(Clock::time_point deadline);

// Process-wide counts, for tests and diagnostics.
std::uint64_t active_commands();
std::uint64_t stuck_cleanups();

namespace test_hooks {
// Replaces killpg() for the clean-up (nullptr restores it): lets a test keep
// a group alive as a kernel refusing the kill would.
using GroupKill = int (*)(pid_t group, int signal);
void set_group_kill(GroupKill kill);
}  // namespace test_hooks

}  // namespace vostrek::app_server::environment
