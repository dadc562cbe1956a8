#include "support/async/bounded_in_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace async_bounded_in_order_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::bounded_in_order;

asio::awaitable<void> pause(std::chrono::microseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
T run_on_pool(asio::awaitable<T> operation) {
  asio::thread_pool pool(4);
  auto done = asio::co_spawn(pool, std::move(operation), asio::use_future);
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  T out = done.get();
  pool.join();
  return out;
}

struct Traced {
  int running = 0;
  int peak = 0;
  int started = 0;
};

// Later items finish first; the answer keeps the given order, and no more
// than the width ever run at once.
TEST(BoundedInOrder, AnswersInIndexOrderWithAtMostWidthRunning) {
  struct Case {
    std::size_t count;
    std::size_t width;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{12, 3}, Case{5, 8}, Case{6, 0}}) {
    Traced trace;
    auto item = [&](std::size_t i) -> asio::awaitable<int> {
      ++trace.started;
      trace.peak = std::max(trace.peak, ++trace.running);
      co_await pause(std::chrono::microseconds(300 * (c.count - i)));
      --trace.running;
      co_return static_cast<int>(i) * 10;
    };
    auto all = [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
      co_return co_await bounded_in_order<int>(c.count, c.width, item, [](int) { return false; });
    };
    const auto places = run_on_pool(all());
    ASSERT_EQ(places.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(places[i], std::optional<int>(static_cast<int>(i) * 10));
    EXPECT_EQ(trace.started, static_cast<int>(c.count));
    EXPECT_LE(trace.peak, static_cast<int>(std::max<std::size_t>(c.width, 1)));
    if (c.count > 0) EXPECT_GE(trace.peak, 1);
  }
}

// A failing result stops the start of later items; every earlier item has
// its answer, so the first failure in order is found.
TEST(BoundedInOrder, StartsNothingAfterTheLastResult) {
  Traced trace;
  constexpr std::size_t failing = 3;
  auto item = [&](std::size_t i) -> asio::awaitable<bool> {
    ++trace.started;
    if (i != failing) co_await pause(1ms);
    co_return i != failing;
  };
  auto all = [&]() -> asio::awaitable<std::vector<std::optional<bool>>> {
    co_return co_await bounded_in_order<bool>(10, 2, item, [](bool ok) { return !ok; });
  };
  const auto places = run_on_pool(all());
  for (std::size_t i = 0; i < failing; ++i) EXPECT_EQ(places[i], std::optional<bool>(true)) << i;
  EXPECT_EQ(places[failing], std::optional<bool>(false));
  // At most the other worker's item had started beside the failing one.
  EXPECT_LE(trace.started, static_cast<int>(failing) + 2);
  for (std::size_t i = failing + 2; i < places.size(); ++i) EXPECT_FALSE(places[i]) << i;
}

TEST(BoundedInOrder, RethrowsATaskFaultOnceAllHaveEnded) {
  int ended = 0;
  auto item = [&](std::size_t i) -> asio::awaitable<int> {
    co_await pause(200us);
    ++ended;
    if (i == 1) throw std::logic_error("fault");
    co_return 1;
  };
  auto all = [&]() -> asio::awaitable<int> {
    try {
      co_await bounded_in_order<int>(4, 4, item, [](int) { return false; });
    } catch (const std::logic_error&) {
      co_return -1;
    }
    co_return 0;
  };
  EXPECT_EQ(run_on_pool(all()), -1);
  EXPECT_GE(ended, 4 - 1);
}

}  // namespace async_bounded_in_order_test
