// The shared inspector's permits, folder locks, cache and deadline, with
// the inspection itself replaced by a function the test controls.
#include "app_server/environment/environment_service.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "testing/coroutines.h"

namespace vostrek::app_server::environment {
namespace inspector_test {

using namespace std::chrono_literals;

// Holds inspections until released.
class Gate {
 public:
  // Counts the caller in before it blocks and wakes wait_for_waiters, which sleeps on the same
  // condition variable. The count is not lowered when a waiter leaves, so it tells how many have
  // arrived, not how many are still held.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // The gate stays open, so a wait that comes later returns without blocking. Several inspections
  // can be held at once, which is why one notification would not do.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives up after five seconds without reporting it, so a test whose inspections do not arrive
  // goes on to its assertions instead of hanging.
  void wait_for_waiters(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// The counter is captured by reference, so it must outlive each inspection started with these
// options, including one that goes on after its caller was answered with a timeout.
EnvironmentInspector::Options counting(std::atomic<int>& runs, Clock::duration work = 0ms) {
  return EnvironmentInspector::Options{
      .inspection =
          [&runs, work](const std::string& folder, const std::string&, Clock::time_point) {
            // Counted before the sleep, so a run that outlasts its deadline is counted too.
            ++runs;
            std::this_thread::sleep_for(work);
            return EnvironmentSnapshot::folder(folder);
          },
      .check = [](const std::string&, const std::string&) { return std::optional<EnvironmentSnapshot>(); }};
}

// Runs the inspections at once on one io_context and answers them in order.
std::vector<EnvironmentSnapshot> inspect_all(const EnvironmentInspector& inspector,
                                             const std::vector<std::string>& folders) {
  boost::asio::io_context io;
  // Sized up front, so each coroutine writes to its own element and the vector does not reallocate
  // under them.
  std::vector<EnvironmentSnapshot> answers(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The index is captured by value because the loop variable changes before a coroutine stores
    // its answer; the captured references are to objects that live until run has returned.
    vostrek::testing::spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      answers[i] = co_await inspector.inspect(folders[i], "Project");
    });
  }
  io.run();
  return answers;
}

TEST(EnvironmentInspector, ConcurrentRequestsForOneFolderRunTheInspectionOnce) {
  std::atomic<int> runs = 0;
  // The 50ms keep the first inspection busy while the other two requests arrive.
  EnvironmentInspector inspector(counting(runs, 50ms));
  // The same folder written three ways is one key.
  const auto answers = inspect_all(inspector, {"/work/repo", "/work//repo/", "/work/./repo"});
  EXPECT_EQ(runs, 1);
  // Equal time stamps show that the three callers got one result, which the run count alone does
  // not prove.
  EXPECT_EQ(answers[0].observed_at, answers[1].observed_at);
  EXPECT_EQ(answers[0].observed_at, answers[2].observed_at);
  EXPECT_EQ(answers[2].kind, SnapshotKind::folder);
}

TEST(EnvironmentInspector, AResultIsReusedFor200MillisecondsOnly) {
  std::atomic<int> runs = 0;
  EnvironmentInspector inspector(counting(runs));
  inspect_all(inspector, {"/work/repo"});
  // Each inspect_all call has its own io_context, so what is reused here must be held by the
  // inspector.
  inspect_all(inspector, {"/work/repo"});
  EXPECT_EQ(runs, 1);
  // The wait begins after the second call has returned, so the stored result is more than 200ms
  // old at the third.
  std::this_thread::sleep_for(201ms);
  inspect_all(inspector, {"/work/repo"});
  EXPECT_EQ(runs, 2);
}

TEST(EnvironmentInspector, AFifthFolderFindsNoGitPermitWithin100Milliseconds) {
  Gate gate;
  EnvironmentInspector inspector(EnvironmentInspector::Options{
      .inspection =
          [&](const std::string& folder, const std::string&, Clock::time_point) {
            gate.wait();
            return EnvironmentSnapshot::folder(folder);
          },
      .check = [](const std::string&, const std::string&) { return std::optional<EnvironmentSnapshot>(); }});
  boost::asio::io_context io;
  std::optional<EnvironmentSnapshot> fifth;
  Clock::duration waited{};
  // Four different folders, so the requests compete for permits and not for one folder's lock or
  // cached result.
  for (const char* folder : {"/a", "/b", "/c", "/d"}) {
    vostrek::testing::spawn(
        io, [&, folder]() -> boost::asio::awaitable<void> { co_await inspector.inspect(folder, "Project"); });
  }
  std::thread runner([&] { io.run(); });
  // The fifth request may start only when four inspections are inside the gate; otherwise it could
  // take a permit itself.
  gate.wait_for_waiters(4);
  // A second context lets the test thread drive the fifth request while the runner thread is busy
  // with the first four.
  boost::asio::io_context other;
  vostrek::testing::spawn(other, [&]() -> boost::asio::awaitable<void> {
    const auto started = Clock::now();
    fifth = co_await inspector.inspect("/e", "Project");
    waited = Clock::now() - started;
  });
  // Returns with the gate still closed, so the fifth answer came while the permits were held.
  // Opening the gate first could free one and let the inspection of /e run.
  other.run();
  gate.open();
  runner.join();
  ASSERT_TRUE(fifth && fifth->unavailable_reason);
  EXPECT_EQ(fifth->unavailable_reason->code, "inspection_capacity");
  EXPECT_EQ(fifth->unavailable_reason->message, "Project context inspection is busy. Try again shortly.");
  // The label is the project name the caller passed, not one taken from the folder /e.
  EXPECT_EQ(fifth->worktree_label, "Project");
  EXPECT_LT(waited, 200ms);
}

TEST(EnvironmentInspector, AnInspectionPastTheDeadlineTimesOutAndItsLateResultIsNotCached) {
  std::atomic<int> runs = 0;
  // With 300ms of work and a budget of 100ms, the caller is answered after about 100ms while the
  // task sleeps for some 200ms more.
  auto options = counting(runs, 300ms);
  options.budget = 100ms;
  // Ten seconds outlast the test, so a cached late result would still be valid at the second call
  // and runs would stay at 1.
  options.cache_life = 10s;
  EnvironmentInspector inspector(options);
  const auto late = inspect_all(inspector, {"/work/slow"});
  ASSERT_TRUE(late[0].unavailable_reason);
  EXPECT_EQ(late[0].unavailable_reason->code, "git_timeout");
  EXPECT_EQ(late[0].unavailable_reason->message, "Project context inspection exceeded its time limit.");
  // The folder lock stays with the abandoned task until it ends.
  std::this_thread::sleep_for(400ms);
  inspect_all(inspector, {"/work/slow"});
  EXPECT_EQ(runs, 2);
}

TEST(EnvironmentInspector, AFailedTaskAndARefusedPathAreAnswered) {
  EnvironmentInspector failing(EnvironmentInspector::Options{
      .inspection = [](const std::string&, const std::string&, Clock::time_point) -> EnvironmentSnapshot {
        // The text of the exception does not appear in the expected message, which is a fixed
        // sentence.
        throw std::runtime_error("fault");
      },
      .check = [](const std::string&, const std::string&) { return std::optional<EnvironmentSnapshot>(); }});
  const auto failed = inspect_all(failing, {"/x"});
  ASSERT_TRUE(failed[0].unavailable_reason);
  EXPECT_EQ(failed[0].unavailable_reason->code, "inspection_failed");
  EXPECT_EQ(failed[0].unavailable_reason->message, "Environment inspection could not finish.");

  EnvironmentInspector real;
  const auto missing = inspect_all(real, {"/no/such/folder/anywhere"});
  ASSERT_TRUE(missing[0].unavailable_reason);
  EXPECT_EQ(missing[0].unavailable_reason->code, "path_unavailable");
  EXPECT_EQ(missing[0].worktree_label, "Project");
}

}  // namespace inspector_test
}  // namespace vostrek::app_server::environment
