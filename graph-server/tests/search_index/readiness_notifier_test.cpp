// Waking every waiter at once, across the threads of a pool: no wake lost
// between a check and its wait, and a cancelled wait leaves nothing behind.
#include "graph_server/search_index/readiness_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace vostrek::graph_server::search_index {
namespace search_index_readiness_notifier_test {

using namespace std::chrono_literals;

// Turns one wait into an awaitable bool: as_tuple hands over the completion's error code as a
// value instead of throwing it, so true means woken and false means the wait ended with an error.
// The tests take a ticket with listen(), start waits with it and then call notify_all(). The
// ticket marks the point from which a wake counts, so its place relative to notify_all() decides
// whether a wait completes or stays pending.
boost::asio::awaitable<bool> woken(ReadinessNotifier& notifier, ReadinessNotifier::Ticket ticket) {
  auto wait = notifier.async_wait(ticket, boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [error] = co_await std::move(wait);
  co_return !error;
}

TEST(ReadinessNotifier, WakesEveryWaiterOnItsOwnThread) {
  ReadinessNotifier notifier;
  boost::asio::thread_pool pool(4);
  std::vector<std::future<bool>> waits;
  const auto ticket = notifier.listen();
  for (int i = 0; i < 8; ++i) {
    waits.push_back(boost::asio::co_spawn(pool, woken(notifier, ticket), boost::asio::use_future));
  }
  // co_spawn only queues the coroutines, so this polls for up to 100 sleeps of 5 ms, about half a
  // second. Waking earlier could reach waits not yet registered, and the test would no longer show
  // registered waiters being woken.
  for (int i = 0; i < 100 && notifier.waiting() < waits.size(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(notifier.waiting(), waits.size());
  EXPECT_EQ(waits.front().wait_for(0ms), std::future_status::timeout);
  notifier.notify_all();
  for (auto& wait : waits) EXPECT_TRUE(wait.get());
  EXPECT_EQ(notifier.waiting(), 0u);
  pool.join();
}

TEST(ReadinessNotifier, AWakeBetweenTheTicketAndTheWaitIsNotLost) {
  ReadinessNotifier notifier;
  boost::asio::io_context io;
  const auto ticket = notifier.listen();
  notifier.notify_all();
  // No second wake follows, so the result is true only if the wait honours the one that came after
  // its ticket.
  auto wait = boost::asio::co_spawn(io, woken(notifier, ticket), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(wait.get());
  // A ticket taken after the wake waits for the next one.
  auto later = boost::asio::co_spawn(io, woken(notifier, notifier.listen()), boost::asio::use_future);
  // The finished run() left the context stopped, and poll() would do nothing without a restart.
  // poll() then registers the wait and returns while it is still pending.
  io.restart();
  io.poll();
  EXPECT_EQ(notifier.waiting(), 1u);
  notifier.notify_all();
  io.run();
  EXPECT_TRUE(later.get());
}

TEST(ReadinessNotifier, ACancelledWaitEndsAndLeavesNoWaiter) {
  ReadinessNotifier notifier;
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // Stays empty until the handler runs, which keeps "never completed" apart from "completed
  // without error".
  std::optional<boost::system::error_code> outcome;
  notifier.async_wait(
      notifier.listen(),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), boost::asio::bind_executor(io, [&](boost::system::error_code error) { outcome = error; })));
  io.poll();
  EXPECT_EQ(notifier.waiting(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(notifier.waiting(), 0u);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, boost::asio::error::operation_aborted);
  // A waiter left behind by the cancellation would be woken here a second time.
  notifier.notify_all();
}

}  // namespace search_index_readiness_notifier_test
}  // namespace vostrek::graph_server::search_index
