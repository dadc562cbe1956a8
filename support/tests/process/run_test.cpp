/*
 * Starts real programs through run() and checks what it hands back. A program that ran to its end
 * gives a result, even after a nonzero exit or a fatal signal; one that could not start or
 * outlived its limit gives an error with a kind. Scripts go through shell(), while the tests about
 * arguments, environment and lookup fill in a Command themselves. Effects outside the captured
 * output are checked through files in a TempDir and through /proc, so the tests need Linux.
 */
#include "support/process/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace process_run_test {

using namespace std::chrono_literals;
using vostrek::process::Command;
using vostrek::process::current_environment;
using vostrek::process::run;
using vostrek::process::RunError;
using vostrek::testing::TempDir;

// The whole script travels as one argument after -c. With the default empty environment the script
// gets no PATH from the test, so it relies on the shell's own default search path.
Command shell(std::string script, std::vector<std::string> environment = {}) {
  return Command{.program = "/bin/sh", .arguments = {"-c", std::move(script)}, .environment = std::move(environment)};
}

// A file that cannot be opened reads as an empty string, which alive() takes to mean that the
// process is gone.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Running, not a zombie waiting for a parent that never reaps it.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The state letter follows the closing parenthesis of the program name: in "412 (sleep) Z 1" the
  // search stops at the parenthesis, and two characters on is Z, a zombie.
  const auto state = stat.find(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  const auto done = run(shell("printf 'to out'; printf 'to err' >&2; exit 3"), 10s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->standard_output, "to out");
  EXPECT_EQ(done->standard_error, "to err");
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_FALSE(done->signal);
  EXPECT_FALSE(done->success());
}

TEST(RunProcess, ReportsTheSignalThatEndedTheProgram) {
  const auto done = run(shell("kill -TERM $$"), 10s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(done->exit_code);
  EXPECT_EQ(done->signal, SIGTERM);
  EXPECT_FALSE(done->success());
}

TEST(RunProcess, PassesArgumentsAsTheyAreWithoutAShell) {
  TempDir dir;
  const auto marker = dir / "marker";
  const std::vector<std::string> arguments{
      "two words", "-n", "--version", "$(touch " + marker.string() + ")", "; touch " + marker.string(), "", "*"};
  // printf repeats its format for each remaining argument, so even the empty one must come back on
  // its own bracketed line. A shell in between would have run the touch commands and left the
  // marker file.
  Command printf_lines{.program = "printf", .arguments = {"[%s]\\n"}, .environment = {}};
  printf_lines.arguments.insert(printf_lines.arguments.end(), arguments.begin(), arguments.end());
  const auto done = run(printf_lines, 10s);
  ASSERT_TRUE(done) << done.error().text();
  std::string expected;
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(done->standard_output, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, GivesTheChildExactlyTheEnvironmentAndAnEmptyInput) {
  const auto done =
      run(Command{.program = "/usr/bin/env", .arguments = {}, .environment = {"A=1", "B=two words"}}, 10s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->standard_output, "A=1\nB=two words\n");

  // cat ends at once: its input is empty, not the test's own.
  const auto read_input = run(Command{.program = "/bin/cat", .arguments = {}, .environment = {}}, 10s);
  ASSERT_TRUE(read_input) << read_input.error().text();
  EXPECT_EQ(read_input->standard_output, "");
  EXPECT_TRUE(read_input->success());
}

TEST(RunProcess, CurrentEnvironmentHoldsThisProcesssVariables) {
  ASSERT_EQ(::setenv("VOSTREK_RUN_TEST_VARIABLE", "seen here", 1), 0);
  const auto entries = current_environment();
  ::unsetenv("VOSTREK_RUN_TEST_VARIABLE");
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VOSTREK_RUN_TEST_VARIABLE=seen here"), entries.end());
}

TEST(RunProcess, InheritsNoDescriptorBeyondTheStandardOnes) {
  TempDir dir;
  // Opened without O_CLOEXEC, as a careless library would.
  const int stray = ::open((dir / "stray").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(stray, 3);
  const auto done = run(shell("ls /proc/$$/fd"), 10s);
  ::close(stray);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->standard_output, "0\n1\n2\n");
}

// The child finishes the error stream before it writes any output. A reader draining standard
// output to its end first would wait forever on a child blocked by the full error pipe.
TEST(RunProcess, ReadsLargeOutputOnBothStreamsWithoutStalling) {
  // Far beyond a pipe's buffer on each stream, the error stream first.
  const auto done = run(shell("head -c 300000 /dev/zero >&2; head -c 500000 /dev/zero"), 20s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->standard_error.size(), 300000u);
  EXPECT_EQ(done->standard_output.size(), 500000u);
}

TEST(RunProcess, TellsAMissingProgramFromOneThatCannotStart) {
  TempDir dir;
  const auto missing =
      run(Command{.program = (dir / "no-such-program").string(), .arguments = {}, .environment = {}}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunError::Kind::not_found);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  const auto unnamed =
      run(Command{.program = "vostrek-no-such-program-on-path", .arguments = {}, .environment = {}}, 10s);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, RunError::Kind::not_found);

  const auto script = dir / "not-executable";
  // The temporary stream closes at the end of this statement, so the text is in the file and no
  // writer is open when the file is run.
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::chmod(script.c_str(), 0600);
  const auto refused = run(Command{.program = script.string(), .arguments = {}, .environment = {}}, 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RunError::Kind::start);
  EXPECT_EQ(refused.error().text(), "Permission denied");
}

TEST(RunProcess, KillsAProgramAndWhatItStartedAtTheTimeLimit) {
  TempDir dir;
  const auto pid_file = dir / "sleeper";
  // The shell waits on a child of its own, which holds the output pipe too.
  const auto started = std::chrono::steady_clock::now();
  // The shell records its child's process id and then waits. The limit has to leave it time to
  // write that file, which is read after the kill.
  const auto done = run(shell("sleep 60 & echo $! > '" + pid_file.string() + "'; wait"), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, RunError::Kind::timed_out);
  EXPECT_EQ(done.error().text(), "timed out");
  EXPECT_LT(took, 10s);
  const pid_t sleeper = std::stoi(read_file(pid_file));
  // Polled, because the killed sleeper may take a moment to disappear after run() returns.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return !alive(sleeper); }));
}

TEST(RunProcess, TimesOutAProgramThatClosedItsStreamsAndKeptRunning) {
  // Both pipes reach their end at once here, so the limit must also cover the wait for the exit,
  // not just the reading.
  const auto done = run(shell("exec >&- 2>&-; sleep 60"), 300ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, RunError::Kind::timed_out);
}

}  // namespace process_run_test
