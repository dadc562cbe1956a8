// Cancelling a search: every waiter wakes, on whatever thread it waits, a
// wait that starts after the cancellation returns at once, a wait that a race
// gives up leaves nothing registered, and the route's guard cancels only
// when it is dropped still holding its handle.
#include "graph_server/search_index/query/cancellation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/coroutines.h"
#include "testing/eventually.h"

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_cancellation_test {

using namespace std::chrono_literals;

boost::asio::awaitable<bool> woken(QueryCancellation cancellation) {
  co_await cancellation.cancelled();
  co_return cancellation.is_cancelled();
}

TEST(QueryCancellation, WakesEveryWaiterOnEveryThread) {
  QueryCancellation cancellation;
  boost::asio::thread_pool pool(4);
  std::vector<std::future<bool>> waits;
  // Each waits on its own copy: copies share the flag.
  for (int i = 0; i < 8; ++i)
    waits.push_back(boost::asio::co_spawn(pool, woken(cancellation), boost::asio::use_future));
  ASSERT_TRUE(vostrek::testing::eventually([&] { return cancellation.waiting() == waits.size(); }));
  EXPECT_EQ(waits.front().wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(cancellation.is_cancelled());

  std::thread canceller([side = cancellation] { side.cancel(); });
  canceller.join();
  for (auto& wait : waits) EXPECT_TRUE(wait.get());
  EXPECT_EQ(cancellation.waiting(), 0u);
  pool.join();
}

TEST(QueryCancellation, AWaitThatStartsAfterTheCancellationReturnsAtOnce) {
  QueryCancellation cancellation;
  cancellation.cancel();
  // Cancelling again changes nothing.
  cancellation.cancel();
  boost::asio::io_context io;
  auto wait = boost::asio::co_spawn(io, woken(cancellation), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(wait.get());
  EXPECT_EQ(cancellation.waiting(), 0u);
}

TEST(QueryCancellation, CancellationsRacingTheWaitAreNeverLost) {
  // The cancel lands anywhere between registering and waiting.
  for (int round = 0; round < 200; ++round) {
    QueryCancellation cancellation;
    boost::asio::thread_pool pool(2);
    auto wait = boost::asio::co_spawn(pool, woken(cancellation), boost::asio::use_future);
    cancellation.cancel();
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(wait.get());
    pool.join();
  }
}

TEST(QueryCancellation, AWaitThatLosesARaceLeavesNoWaiterBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  QueryCancellation cancellation;
  boost::asio::io_context io;
  std::optional<std::size_t> winner;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto cancelled = cancellation.cancelled();
    auto slept = vostrek::testing::sleep_for(10ms);
    auto race = std::move(cancelled) || std::move(slept);
    winner = (co_await std::move(race)).index();
  });
  io.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(cancellation.is_cancelled());
  EXPECT_EQ(cancellation.waiting(), 0u);
}

TEST(CancelSearchOnDrop, CancelsOnlyASearchThatDidNotFinish) {
  QueryCancellation abandoned;
  { CancelSearchOnDrop guard(abandoned); }
  EXPECT_TRUE(abandoned.is_cancelled());

  QueryCancellation finished;
  {
    CancelSearchOnDrop guard(finished);
    guard.release();
  }
  EXPECT_FALSE(finished.is_cancelled());
}

}  // namespace search_index_query_cancellation_test
}  // namespace vostrek::graph_server::search_index::query
