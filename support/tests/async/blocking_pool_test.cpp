/*
 * Runs blocking callables on a separate thread pool while a coroutine awaits their results. Each
 * test spawns coroutines on a local io_context, drives it with run() on the test thread, and reads
 * most captured locals only after run() has returned. Jobs write to those locals from pool
 * threads, so the checks rely on the awaiting coroutine having resumed before run() ends.
 */
#include "support/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "testing/coroutines.h"

namespace async_blocking_pool_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::blocking;
using vostrek::async::BlockingPool;

using vostrek::testing::spawn;

TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  BlockingPool pool(2);
  asio::io_context io;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  int result = 0;
  spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await blocking(pool, [&] {
      job_thread = std::this_thread::get_id();
      // Long enough that run() would return if the wait were not tracked.
      std::this_thread::sleep_for(30ms);
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
  });
  io.run();
  EXPECT_EQ(result, 42);
  // run() executes on the test thread, so its id is the one the job must differ from and the
  // resumed coroutine must match.
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
}

TEST(Blocking, CarriesMoveOnlyResultsVoidAndFaults) {
  BlockingPool pool(1);
  asio::io_context io;
  std::unique_ptr<int> moved;
  bool void_ran = false;
  std::string fault;
  spawn(io, [&]() -> asio::awaitable<void> {
    // A unique_ptr cannot be copied, so this holds only if the result is moved all the way from
    // the pool thread to the awaiter.
    moved = co_await blocking(pool, [] { return std::make_unique<int>(7); });
    co_await blocking(pool, [&] { void_ran = true; });
    try {
      co_await blocking(pool, []() -> int { throw std::logic_error("broken invariant"); });
    } catch (const std::logic_error& error) {
      fault = error.what();
    }
  });
  io.run();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 7);
  EXPECT_TRUE(void_ran);
  EXPECT_EQ(fault, "broken invariant");
}

TEST(Blocking, ReleasesWhatTheJobCapturedExactlyOnce) {
  BlockingPool pool(1);
  asio::io_context io;
  auto shared = std::make_shared<int>(3);
  long uses_inside = 0;
  spawn(io, [&]() -> asio::awaitable<void> {
    // The init-capture is a second owner beside `shared`, so the job must see a count of at least
    // 2. Once run() returns, the count must be back to 1, which shows that no leftover copy of the
    // job survives.
    auto job = [copy = shared, &uses_inside] {
      uses_inside = copy.use_count();
      return *copy;
    };
    const int value = co_await blocking(pool, std::move(job));
    EXPECT_EQ(value, 3);
  });
  io.run();
  EXPECT_GE(uses_inside, 2);
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Blocking, JobsRunInParallelUpToThePoolSize) {
  BlockingPool pool(4);
  asio::io_context io;
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  for (int i = 0; i < 8; ++i) {
    spawn(io, [&]() -> asio::awaitable<void> {
      co_await blocking(pool, [&] {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Waits for the others so that the test does not depend on timing.
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (most.load() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        --inside;
      });
    });
  }
  io.run();
  // The first jobs hold their threads until four are inside, and four threads cannot let a fifth
  // in, so the peak is exactly 4 although eight jobs were queued.
  EXPECT_EQ(most, 4);
}

}  // namespace async_blocking_pool_test
