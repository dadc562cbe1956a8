/*
 * Exercises a coroutine semaphore and a mutex through arrival order, contention, timeouts,
 * cancellation, closing and blocking waits. In the usual pattern one task holds the single permit
 * while others queue, and the test then checks who was served and that the permit is back after
 * run() has returned. Where several threads run the io_context, shared state is atomic, protected
 * by GrantLog's mutex, guarded by the lock under test, or touched by one coroutine alone. Tests
 * that call run() directly use plain locals.
 */
#include "support/async/mutex.h"
#include "support/async/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "testing/coroutines.h"

namespace async_semaphore_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::AcquireFailure;
using vostrek::async::AsyncMutex;
using vostrek::async::AsyncSemaphore;
using vostrek::async::SemaphoreGuard;

using vostrek::testing::spawn;

using vostrek::testing::sleep_for;
using vostrek::testing::yield;

// Runs `io` on `threads` threads until it has no more work.
void run_on_threads(asio::io_context& io, int threads) {
  // The jthreads join when the vector is destroyed, so this function returns only after each run()
  // has returned. Callers can then read results without further synchronization.
  std::vector<std::jthread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
}

// Records the order in which waiters got their permit.
struct GrantLog {
  std::mutex mutex;
  std::vector<int> order;
  // Locked because waiters may log from several threads. Callers hold the sole permit while they
  // log, so the order of entries is the order of grants.
  void add(int waiter) {
    std::lock_guard lock(mutex);
    order.push_back(waiter);
  }
};

TEST(AsyncSemaphore, GrantsInArrivalOrderAcrossThreads) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    asio::io_context io;
    AsyncSemaphore semaphore(1);
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    GrantLog log;
    constexpr int waiters = 12;
    // Spawns waiter i + 1 only after waiting() has reached i + 1, and releases the held permit
    // last. All twelve are therefore queued, in index order, before the first grant.
    std::jthread feeder([&] {
      // Arrival order is fixed by waiting for each waiter to be queued.
      for (int i = 0; i < waiters; ++i) {
        spawn(io, [&semaphore, &log, i]() -> asio::awaitable<void> {
          auto guard = co_await semaphore.acquire();
          log.add(i);
          co_await yield();
        });
        while (semaphore.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(100us);
      }
      held->release();
    });
    // Without this guard run() could return before the feeder has spawned its first waiter, and
    // the stopped io_context would then run nothing spawned later.
    auto work = asio::make_work_guard(io);
    // Joins the feeder, then polls until all twelve waiters have logged, and only then drops the
    // work guard so that the runner threads can finish.
    std::jthread stopper([&] {
      feeder.join();
      while (true) {
        {
          // Held just for the size check, since waiters still need this mutex to append between
          // polls.
          std::lock_guard lock(log.mutex);
          if (log.order.size() == waiters) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      work.reset();
    });
    run_on_threads(io, threads);
    std::vector<int> expected(waiters);
    for (int i = 0; i < waiters; ++i) expected[i] = i;
    EXPECT_EQ(log.order, expected);
    EXPECT_EQ(semaphore.available(), 1u);
  }
}

TEST(AsyncSemaphore, NeverExceedsItsPermitsUnderContention) {
  asio::io_context io;
  AsyncSemaphore semaphore(3);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 200; ++i) {
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire();
      const int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads `seen`, so the loop ends once the recorded maximum is at least
      // `now`, and a smaller value never overwrites a larger one.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Suspending with the permit held gives tasks on the other threads a chance to overlap with
      // this one.
      co_await yield();
      --inside;
      ++done;
    });
  }
  run_on_threads(io, 4);
  EXPECT_EQ(done, 200);
  // An upper bound only, because scheduling need not bring three tasks inside at the same moment.
  EXPECT_LE(most, 3);
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncSemaphore, TimedOutWaiterLeavesTheQueueWithoutDisturbingOthers) {
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  GrantLog log;
  std::optional<AcquireFailure> failure;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await semaphore.acquire();
    // Queue: first (no deadline), impatient (20 ms), last (no deadline).
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire();
      log.add(1);
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire_for(20ms);
      if (guard)
        log.add(2);
      else
        failure = guard.error();
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire();
      log.add(3);
    });
    // Sleeps past the 20 ms deadline with the permit still held. Of the three queued waiters only
    // the impatient one has left, hence 2 waiting, and the later release must serve 1 and then 3.
    co_await sleep_for(60ms);
    EXPECT_EQ(semaphore.waiting(), 2u);
  });
  io.run();
  EXPECT_EQ(failure, AcquireFailure::timed_out);
  EXPECT_EQ(log.order, (std::vector<int>{1, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueueWithoutDisturbingOthers) {
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  GrantLog log;
  asio::cancellation_signal cancel;
  bool aborted = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await semaphore.acquire();
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire();
      log.add(1);
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await semaphore.acquire();
          log.add(2);
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr fault) {
          // The aborted wait leaves the coroutine as an exception and arrives here as an
          // exception_ptr. A wait that ended normally would pass null and leave `aborted` false.
          try {
            if (fault) std::rethrow_exception(fault);
          } catch (const boost::system::system_error& error) {
            aborted = error.code() == asio::error::operation_aborted;
          }
        }));
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire();
      log.add(3);
    });
    // One turn lets all three tasks start and queue behind `held`.
    co_await yield();
    EXPECT_EQ(semaphore.waiting(), 3u);
    // Emitted from a task on the only thread running this io_context, as a cancellation signal
    // must not be used concurrently with the operation it cancels. The yield that follows lets the
    // abort take effect before the count is read.
    cancel.emit(asio::cancellation_type::terminal);
    co_await yield();
    EXPECT_EQ(semaphore.waiting(), 2u);
  });
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(log.order, (std::vector<int>{1, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, LosingARaceAgainstATimerGivesUpTheWait) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  bool timer_won = false;
  bool later_waiter_served = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await semaphore.acquire();
    // The permit is held throughout, so only the timer can win. The operator cancels the losing
    // branch and waits for it to end, so its queue entry must already be gone when the next lines
    // run.
    auto outcome = co_await (semaphore.acquire() || sleep_for(10ms));
    timer_won = outcome.index() == 1;
    EXPECT_EQ(semaphore.waiting(), 0u);
    // This waiter is served when `held` is released at the end of the outer coroutine. A stale
    // entry left by the lost race would stand ahead of it and could take that permit.
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await semaphore.acquire();
      later_waiter_served = true;
    });
  });
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(later_waiter_served);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, PermitGrantedAsTheDeadlineExpiresIsNeverLost) {
  // Releases land on another thread right around each waiter's deadline;
  // whichever wins, the permit ends up either with the waiter or back in
  // the semaphore.
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  int granted = 0;
  int timed_out = 0;
  constexpr int rounds = 150;
  spawn(io, [&]() -> asio::awaitable<void> {
    for (int round = 0; round < rounds; ++round) {
      // Has to succeed in each round, which shows that the previous round's permit came back
      // whichever way its wait ended.
      auto held = semaphore.try_acquire();
      EXPECT_TRUE(held);
      const auto deadline = vostrek::async::Clock::now() + 1ms;
      std::jthread releaser([&, deadline] {
        // Aims the release 0 to 39 µs before the deadline. Round 45, for example, aims 5 µs before
        // it. Late wake-ups can push the release past the deadline, so both outcomes are possible.
        std::this_thread::sleep_until(deadline - std::chrono::microseconds(round % 40));
        held->release();
      });
      auto guard = co_await semaphore.acquire_until(deadline);
      // Waits until the release has happened, so that the permit is either in `guard` or back in
      // the semaphore before the round ends. `held` must stay alive until then, since the thread
      // uses it by reference.
      releaser.join();
      if (guard) {
        ++granted;
      } else {
        EXPECT_EQ(guard.error(), AcquireFailure::timed_out);
        ++timed_out;
      }
    }
  });
  run_on_threads(io, 2);
  EXPECT_EQ(granted + timed_out, rounds);
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(AsyncSemaphore, GuardMovesAcrossSuspensionPointsAndTasks) {
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  std::vector<std::string> events;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await semaphore.acquire();
    co_await sleep_for(5ms);
    // Hand the permit to another task, which keeps it a little longer.
    spawn(io, [&events, carried = std::move(guard)]() mutable -> asio::awaitable<void> {
      // Outlasts the 5 ms sleep of the spawning task, so the permit is still with the carrier when
      // that task looks for it.
      co_await sleep_for(20ms);
      events.push_back("carrier releases");
      // Releasing after the event is logged fixes the order of the two events, because the next
      // acquire cannot complete earlier.
      carried.release();
    });
    // The move into the lambda took the permit along, so destroying this guard later must not
    // return it a second time.
    EXPECT_FALSE(guard.owns_permit());
    co_await sleep_for(5ms);
    EXPECT_EQ(semaphore.available(), 0u);
    auto next = co_await semaphore.acquire();
    events.push_back("next acquires");
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"carrier releases", "next acquires"}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, CloseFailsWaitersButHeldGuardsStillReturn) {
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  std::optional<AcquireFailure> waiter_failure;
  std::optional<AcquireFailure> later_failure;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await semaphore.acquire();
    spawn(io, [&]() -> asio::awaitable<void> {
      // With a deadline of 10 s, a wait that close() failed to end would report timed_out instead
      // of closed, and the test would tell the two apart.
      auto guard = co_await semaphore.acquire_for(10s);
      if (!guard) waiter_failure = guard.error();
    });
    co_await yield();
    semaphore.close();
    // Lets the failed waiter resume and record its error while `held` still owns the permit.
    co_await yield();
    auto later = co_await semaphore.acquire_for(10s);
    if (!later) later_failure = later.error();
  });
  io.run();
  EXPECT_EQ(waiter_failure, AcquireFailure::closed);
  EXPECT_EQ(later_failure, AcquireFailure::closed);
  // The guard was released after close(), and its permit is still counted as returned.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, SynchronousWaitersShareTheSameQueue) {
  AsyncSemaphore semaphore(1);
  // Blocks the calling thread instead of suspending a coroutine, so this test needs no io_context.
  auto held = semaphore.acquire_sync();
  ASSERT_TRUE(held);
  GrantLog log;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto guard = semaphore.acquire_sync();
      ASSERT_TRUE(guard);
      log.add(i);
    });
    while (semaphore.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(100us);
  }
  const auto started = vostrek::async::Clock::now();
  // The permit is held and four threads are queued ahead, so this wait must run into its deadline.
  auto impatient = semaphore.acquire_sync(started + 30ms);
  EXPECT_EQ(impatient.error(), AcquireFailure::timed_out);
  EXPECT_GE(vostrek::async::Clock::now() - started, 30ms);
  // Only the timed-out wait has left the queue, and the four threads keep their places.
  EXPECT_EQ(semaphore.waiting(), 4u);
  held->release();
  // Destroying the jthreads joins them, so the log is complete and can be read without its mutex.
  threads.clear();
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncMutex, KeepsCriticalSectionsWholeAcrossSuspension) {
  asio::io_context io;
  AsyncMutex mutex;
  int counter = 0;  // deliberately not atomic: the mutex guards it
  for (int i = 0; i < 100; ++i) {
    spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      // The read and the write are split by a suspension, so two tasks inside together would both
      // store the same value and the total would fall below 100.
      const int seen = counter;
      co_await yield();
      counter = seen + 1;
    });
  }
  run_on_threads(io, 4);
  EXPECT_EQ(counter, 100);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, LockForTimesOutWhileHeld) {
  asio::io_context io;
  AsyncMutex mutex;
  std::optional<AcquireFailure> failure;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    // The same coroutine already holds the lock, and holding it gives no right to lock again, so
    // this waits its 15 ms and fails.
    auto second = co_await mutex.lock_for(15ms);
    if (!second) failure = second.error();
    EXPECT_FALSE(mutex.try_lock());
  });
  io.run();
  EXPECT_EQ(failure, AcquireFailure::timed_out);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace async_semaphore_test
