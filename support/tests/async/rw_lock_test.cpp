/*
 * Checks a reader/writer lock for coroutines: readers share it, a writer has it alone, and waiters
 * are served in arrival order. Most tests use Scenario, whose tasks append their names to one log
 * as they get in, so the log shows the order of grants. All tasks run on the single thread that
 * calls run(), so the turns given up by yield() decide the interleaving and the log needs no lock
 * of its own.
 */
#include "support/async/rw_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "testing/coroutines.h"

namespace async_rw_lock_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::AcquireFailure;
using vostrek::async::AsyncRwLock;
using vostrek::async::ExclusiveGuard;
using vostrek::async::SharedGuard;

using vostrek::testing::spawn;

using vostrek::testing::sleep_for;
using vostrek::testing::yield;

// Queues readers and writers that log when they get in and hold the lock
// for a few turns of the event loop.
struct Scenario {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> entered;

  // The guard lives in the coroutine frame, so the lock stays held across all the yields and is
  // released when the task ends. The task uses the Scenario through `this`, which must therefore
  // outlive the run.
  void reader(std::string name, int turns = 1) {
    spawn(io, [this, name, turns]() -> asio::awaitable<void> {
      auto guard = co_await lock.lock_shared();
      entered.push_back(name);
      for (int i = 0; i < turns; ++i) co_await yield();
    });
  }
  void writer(std::string name, int turns = 1) {
    spawn(io, [this, name, turns]() -> asio::awaitable<void> {
      auto guard = co_await lock.lock();
      entered.push_back(name);
      for (int i = 0; i < turns; ++i) co_await yield();
    });
  }
};

TEST(AsyncRwLock, ReadersShareTheLock) {
  AsyncRwLock lock;
  auto first = lock.try_lock_shared();
  auto second = lock.try_lock_shared();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_lock());
  // Both shared permits must be back before try_lock() can succeed. The guard objects still exist
  // after release() but own nothing.
  first->release();
  second->release();
  auto writer = lock.try_lock();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(lock.is_write_locked());
  EXPECT_FALSE(lock.try_lock_shared());
}

TEST(AsyncRwLock, ReadersArrivingBehindAWaitingWriterQueueBehindIt) {
  Scenario s;
  spawn(s.io, [&]() -> asio::awaitable<void> {
    auto early = co_await s.lock.lock_shared();
    s.writer("writer");
    // Gives the writer's task a turn to reach lock() and queue behind `early`.
    co_await yield();
    // A reader could join `early`, but the waiting writer comes first.
    EXPECT_FALSE(s.lock.try_lock_shared());
    s.reader("late reader");
    co_await yield();
    // The writer and the late reader are both queued while `early` is held. Its release at the end
    // of this coroutine starts the sequence checked after run().
    EXPECT_EQ(s.lock.waiting(), 2u);
    EXPECT_TRUE(s.entered.empty());
  });
  s.io.run();
  EXPECT_EQ(s.entered, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncRwLock, ServesTheQueueInOrderLettingConsecutiveReadersInTogether) {
  Scenario s;
  std::size_t readers_together = 0;
  spawn(s.io, [&]() -> asio::awaitable<void> {
    {
      auto first = co_await s.lock.lock();
      s.reader("r1", 3);
      s.reader("r2", 3);
      s.writer("w1");
      s.reader("r3");
      co_await yield();
      // All four tasks are queued in spawn order before `first` is released at the closing brace.
      EXPECT_EQ(s.lock.waiting(), 4u);
    }
    // Two turns let r1 and r2 get in, and each holds the lock for three turns, so both are still
    // inside when the count is read. The count is 2 and not 3 because w1 stands between them and
    // r3.
    co_await yield();
    co_await yield();
    readers_together = s.lock.readers();
  });
  s.io.run();
  EXPECT_EQ(readers_together, 2u);
  EXPECT_EQ(s.entered, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
}

TEST(AsyncRwLock, WriterGivingUpAtTheFrontLetsTheReadersBehindItIn) {
  Scenario s;
  std::optional<AcquireFailure> writer_failure;
  spawn(s.io, [&]() -> asio::awaitable<void> {
    auto held = co_await s.lock.lock_shared();
    spawn(s.io, [&]() -> asio::awaitable<void> {
      // The deadline of 20 ms falls within the 50 ms sleep below while the shared lock is still
      // held, so this wait can end only by timing out.
      auto guard = co_await s.lock.lock_for(20ms);
      if (!guard) writer_failure = guard.error();
    });
    co_await yield();
    s.reader("queued reader");
    co_await sleep_for(50ms);
    // The reader got in while `held` is still held.
    EXPECT_EQ(s.entered, (std::vector<std::string>{"queued reader"}));
  });
  s.io.run();
  EXPECT_EQ(writer_failure, AcquireFailure::timed_out);
  EXPECT_EQ(s.lock.waiting(), 0u);
  // Succeeds only if the abandoned wait left neither a queue entry nor a permit behind.
  EXPECT_TRUE(s.lock.try_lock());
}

TEST(AsyncRwLock, GuardsMoveAcrossSuspensionPoints) {
  Scenario s;
  bool reader_entered_while_moved_guard_held = false;
  spawn(s.io, [&]() -> asio::awaitable<void> {
    // Starts without a permit and takes one over below. The inner scope then destroys the
    // moved-from guard, which must not release the lock.
    ExclusiveGuard moved;
    {
      auto guard = co_await s.lock.lock();
      co_await yield();
      moved = std::move(guard);
    }
    s.reader("reader");
    // Gives the reader time to get in wrongly. It may enter only when `moved` is destroyed at the
    // end of this coroutine.
    co_await sleep_for(5ms);
    reader_entered_while_moved_guard_held = !s.entered.empty();
    SharedGuard none;
    EXPECT_FALSE(none.owns_permit());
  });
  s.io.run();
  EXPECT_FALSE(reader_entered_while_moved_guard_held);
  EXPECT_EQ(s.entered, (std::vector<std::string>{"reader"}));
}

}  // namespace async_rw_lock_test
