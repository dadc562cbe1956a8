// The bounded runner with real child processes: caps, deadlines, the kill
// of the whole group, and the process-wide limit while groups are stuck.
#include "app_server/environment/git_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app_server/environment/git_environment.h"
#include "support/process/run.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::environment {
namespace git_runner_test {

using namespace std::chrono_literals;

// Runs a script under /bin/sh with this process's environment; the fields not named here keep
// their defaults, the standard output cap among them.
PreparedCommand shell(std::string script) {
  return PreparedCommand{
      .program = "/bin/sh", .arguments = {"-c", std::move(script)}, .environment = process::current_environment()};
}

// Gives -1 if the file cannot be opened, so the caller has to check for a positive number before
// using the result as a group.
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// A running process of the group; zombies that a slow init has not reaped
// yet do not count.
bool group_exists(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Processes are the entries of /proc whose names are all digits.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the text is then empty, has no
    // parenthesis and is skipped.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are counted from the last. For "42 (a) b) S 1 42" the rest is " S 1 42": state S,
    // parent 1, group 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, process_group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) continue;
    if (process_group == group && state != 'Z') return true;
  }
  return false;
}

TEST(GitRunner, OutputIsCappedAtItsLimitsAndNotOneByteMore) {
  struct Case {
    std::string script;
    bool passes;
  };
  // Each stream is tested at its limit and one byte above it: 262144 bytes (256 KiB) for standard
  // output and 32768 bytes (32 KiB) for standard error.
  const std::vector<Case> cases{
      {"head -c 262144 /dev/zero", true},
      {"head -c 262145 /dev/zero", false},
      {"head -c 32768 /dev/zero >&2", true},
      {"head -c 32769 /dev/zero >&2", false},
  };
  for (const auto& c : cases) {
    auto done = run_prepared_command(shell(c.script), 10s);
    if (c.passes) {
      ASSERT_TRUE(done) << c.script << ": " << done.error().display();
      // Each script writes to one stream only, so the sum is that stream's size, and the number in
      // the script tells which size to expect.
      EXPECT_EQ(done->stdout_bytes.size() + done->stderr_bytes.size(),
                c.script.find("32768") != std::string::npos ? 32768u : 262144u)
          << c.script;
      EXPECT_TRUE(done->success);
    } else {
      ASSERT_FALSE(done) << c.script;
      EXPECT_EQ(done.error().kind(), GitRunError::Kind::output_too_large) << c.script;
      EXPECT_EQ(done.error().display(), "Git inspection produced more output than Vostrek will accept");
    }
  }
  // Refused runs must give their slots back as well as successful ones.
  EXPECT_EQ(active_commands(), 0u);
}

TEST(GitRunner, ListingsMayPrintSixteenMebibytes) {
  // A million bytes are well over the standard 262144, so the run passes only because of the cap
  // set on the next line.
  auto command = shell("head -c 1000000 /dev/zero");
  command.output_cap = listing_output_cap;
  auto done = run_prepared_command(command, 10s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->stdout_bytes.size(), 1000000u);
}

TEST(GitRunner, ExitStatusAndStandardInputReachTheCaller) {
  auto command = shell("cat; echo oops >&2; exit 3");
  // The explicit length keeps the zero byte: three letters, the zero and five letters make 9.
  // Without it the string would end at "fed". The script's cat also needs the end of its input, so
  // the runner must close the pipe after writing.
  command.input = std::string("fed\0bytes", 9);
  auto done = run_prepared_command(command, 10s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->stdout_bytes, std::string("fed\0bytes", 9));
  EXPECT_EQ(done->stderr_bytes, "oops\n");
  // A non-zero exit is still a completed run, reported in the result and not as an error.
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_FALSE(done->success);

  // The shell kills itself, so it has no exit status, and the run still counts as completed.
  auto killed = run_prepared_command(shell("kill -9 $$"), 10s);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
  EXPECT_EQ(git_failure_message(killed->exit_code), "Git inspection was terminated before it returned a status.");
  EXPECT_EQ(git_failure_message(128), "Git inspection failed with exit status 128.");
}

TEST(GitRunner, ASleeperTimesOutAndLeavesNoProcessOfItsGroup) {
  vostrek::testing::TempDir dir("runner");
  const auto pid_file = dir / "pid";
  const auto started = Clock::now();
  // The shell writes its pid, which is also its group's id, before it sleeps. The background sleep
  // is there to show that the whole group is killed: it would outlive a kill of the shell alone.
  auto done = run_prepared_command(shell("echo $$ > '" + pid_file.string() + "'; sleep 30 & sleep 30"), 300ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), GitRunError::Kind::timed_out);
  EXPECT_EQ(done.error().display(), "Git inspection exceeded its 300ms timeout");
  EXPECT_LT(Clock::now() - started, 2s);
  const pid_t group = read_pid(pid_file);
  // Guards the next check, which would pass for a pid that was never read.
  ASSERT_GT(group, 0);
  EXPECT_FALSE(group_exists(group));
  EXPECT_EQ(active_commands(), 0u);
}

TEST(GitRunner, AGrandchildHoldingThePipesDoesNotDelayTheAnswer) {
  const auto started = Clock::now();
  // The grandchild leaves the group, so only the leader's exit can end the wait.
  auto done = run_prepared_command(shell("setsid sleep 5 & echo answered"), 10s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->stdout_bytes, "answered\n");
  // The sleeper inherits the output pipe and keeps it open for five seconds, so a runner waiting
  // for the end of the output would miss this limit.
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(GitRunner, AMissingProgramIsSpawnFailedAndGivesItsSlotBack) {
  PreparedCommand command{.program = "vostrek-no-such-program", .environment = process::current_environment()};
  auto done = run_prepared_command(command, 1s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), GitRunError::Kind::spawn_failed);
  EXPECT_EQ(done.error().display(), "Git is not installed or could not be started: No such file or directory");
  EXPECT_EQ(done.error().code(), "git_unavailable");
  EXPECT_EQ(active_commands(), 0u);
}

// Stands in for the group kill and fails as kill does, with -1 and errno set, so the timed-out
// groups live on.
int refuse_kill(pid_t, int) {
  errno = EPERM;
  return -1;
}

TEST(GitRunner, StuckCleanupsHoldEverySlotUntilOneClears) {
  test_hooks::set_group_kill(refuse_kill);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) {
    runners.emplace_back([] {
      // With exec the sleep replaces the shell, so each group is a single process. It times out
      // after 20ms, and the caller gets its answer although the group cannot be killed.
      auto done = run_prepared_command(shell("exec sleep 30"), 20ms);
      EXPECT_FALSE(done);
    });
  }
  for (auto& runner : runners) runner.join();
  EXPECT_EQ(stuck_cleanups(), 4u);
  // A command this short would succeed at once if it got a slot, so the refusal comes from the
  // four stuck cleanups.
  auto refused = run_prepared_command(shell("true"), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Git inspection cleanup capacity is busy (4 stuck cleanups)");
  EXPECT_EQ(refused.error().code(), "inspection_capacity");

  // Brings the real kill back. The hook is shared by the whole process, so later tests depend on
  // this too.
  test_hooks::set_group_kill(nullptr);
  bool ran = false;
  // Cleanups clear in the background, so the test tries again until one slot is free. The sleeps
  // last 30 seconds and the wait at most five, so a slot can come free only through the kill.
  for (auto until = Clock::now() + 5s; !ran && Clock::now() < until;) {
    ran = run_prepared_command(shell("true"), 1s).has_value();
    if (!ran) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ran);
  // Waits for the other groups as well, so the next test starts with all slots free.
  for (auto until = Clock::now() + 5s; stuck_cleanups() != 0 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stuck_cleanups(), 0u);
  EXPECT_EQ(active_commands(), 0u);
}

TEST(GitRunner, RunGitPastItsDeadlineStartsNothingAndNamesTwoSeconds) {
  // The deadline has already passed, yet the message names two seconds and not the time that was
  // left.
  auto done = run_git("/", {"status"}, {}, Clock::now() - 1ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Git inspection exceeded its 2s timeout");
  EXPECT_EQ(done.error().code(), "git_timeout");
}

TEST(GitRunner, DurationsAreWrittenInTheirLargestWholeUnit) {
  struct Case {
    Clock::duration duration;
    std::string text;
  };
  // The unit is the largest one the duration fills at least once, with the rest as decimals:
  // 1500ms is "1.5s" but 250ms stays in milliseconds. Nothing is rounded, as 1999999999ns shows,
  // and seconds are the largest unit, so a minute is "60s".
  const std::vector<Case> cases{
      {2s, "2s"},        {1500ms, "1.5s"},  {250ms, "250ms"}, {1999999999ns, "1.999999999s"},
      {1500us, "1.5ms"}, {3500ns, "3.5µs"}, {12ns, "12ns"},   {0ns, "0ns"},
      {60s, "60s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.duration), c.text);
}

}  // namespace git_runner_test
}  // namespace vostrek::app_server::environment
