/*
 * Checks a channel that holds one current value and wakes its receivers when that value is
 * replaced or the sender goes away. Each wait runs as a coroutine on a thread pool and reports
 * through a future, so the test thread can send, drop the sender or let time pass while the wait
 * is pending. The result pairs the reason for the wake with the value read right after it, and the
 * tests compare both.
 */
#include "support/async/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace async_watch_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::WatchReceiver;
using vostrek::async::WatchSender;
using vostrek::async::WatchWake;
using WatchClock = std::chrono::steady_clock;

// The wake and the value the receiver marked with it.
struct WatchSeen {
  WatchWake wake;
  int value = 0;
};

// The receiver is taken by value so that the coroutine frame owns it: watch_start returns while
// the wait may still be running. The value is read after the wake, so it is the current one at
// that moment.
asio::awaitable<WatchSeen> watch_wait(WatchReceiver<int> receiver, WatchClock::time_point deadline) {
  auto waiting = receiver.changed_until(deadline);
  const WatchWake wake = co_await std::move(waiting);
  co_return WatchSeen{wake, receiver.borrow_and_mark()};
}

// The deadline is fixed here, on the calling thread, so time spent queued in the pool counts
// against the bound.
std::future<WatchSeen> watch_start(asio::thread_pool& pool, WatchReceiver<int> receiver, WatchClock::duration bound) {
  return asio::co_spawn(pool, watch_wait(std::move(receiver), WatchClock::now() + bound), asio::use_future);
}

TEST(WatchChannel, ASendBeforeTheWaitCountsAndTheLastValueWins) {
  asio::thread_pool pool(2);
  WatchSender<int> sender(0);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  sender.send(1);
  sender.send(2);
  EXPECT_TRUE(receiver.has_changed());
  // The copy handed over must still count version 0 as the last seen, or this wait would end as
  // elapsed.
  const auto seen = watch_start(pool, receiver, 10s).get();
  EXPECT_EQ(seen.wake, WatchWake::changed);
  EXPECT_EQ(seen.value, 2);
  // A receiver subscribed now has seen that version already.
  auto later = sender.subscribe();
  EXPECT_FALSE(later.has_changed());
  EXPECT_EQ(later.borrow(), 2);
}

TEST(WatchChannel, OneSendFromAnotherThreadWakesEveryWaiter) {
  asio::thread_pool pool(3);
  WatchSender<int> sender(0);
  std::vector<std::future<WatchSeen>> waits;
  // Subscribing happens here, before the send, so 5 is new even to a wait that starts late.
  for (int at = 0; at < 8; ++at) waits.push_back(watch_start(pool, sender.subscribe(), 30s));
  std::this_thread::sleep_for(20ms);  // most of them are waiting by now; the rest see the version
  std::thread publisher([&sender] { sender.send(5); });
  publisher.join();
  for (auto& wait : waits) {
    // Bounded well below the waits' own deadline: a lost wake would show.
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    const auto seen = wait.get();
    EXPECT_EQ(seen.wake, WatchWake::changed);
    EXPECT_EQ(seen.value, 5);
  }
}

TEST(WatchChannel, DroppingTheSenderClosesAndTheDeadlineEnds) {
  asio::thread_pool pool(2);
  std::optional<WatchSender<int>> sender(std::in_place, 3);
  auto waiting = watch_start(pool, sender->subscribe(), 30s);
  auto timed = watch_start(pool, sender->subscribe(), 30ms);
  EXPECT_EQ(timed.get().wake, WatchWake::elapsed);
  // This destroys the only sender, yet the receiver must still be able to read 3.
  sender.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const auto seen = waiting.get();
  EXPECT_EQ(seen.wake, WatchWake::closed);
  EXPECT_EQ(seen.value, 3);
}

TEST(WatchChannel, ManySendsRacingManyWaitsLoseNoWake) {
  asio::thread_pool pool(4);
  WatchSender<int> sender(0);
  for (int round = 1; round <= 200; ++round) {
    auto receiver = sender.subscribe();
    auto waiting = watch_start(pool, receiver, 30s);
    // No pause comes before the send, so over the rounds it may land before, during or after the
    // wait's registration.
    sender.send(round);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "round " << round;
    const auto seen = waiting.get();
    ASSERT_EQ(seen.wake, WatchWake::changed);
    ASSERT_EQ(seen.value, round);
  }
}

}  // namespace async_watch_test
