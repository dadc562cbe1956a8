#include "support/async/bounded_in_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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

// Later items finish first; the answer keeps the given order, and exactly
// the width run at once: each item holds until as many as the width allows
// have started, so running fewer at a time shows a lower peak. The gate
// opens on its own after a while, so that such a run still ends.
TEST(BoundedInOrder, AnswersInIndexOrderWithWidthRunning) {
  struct Case {
    std::size_t count;
    std::size_t width;
  };
  for (const Case c :
       {Case{0, 4}, Case{1, 4}, Case{12, 3}, Case{5, 8}, Case{6, 0}, Case{4, 1}, Case{4, 4}, Case{7, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, width " << c.width);
    const int expected_peak = static_cast<int>(std::min(std::max<std::size_t>(c.width, 1), c.count));
    Traced trace;
    std::optional<asio::steady_timer> gate;
    bool open = false;
    auto item = [&](std::size_t i) -> asio::awaitable<int> {
      ++trace.started;
      trace.peak = std::max(trace.peak, ++trace.running);
      if (trace.running == expected_peak) open = true;
      if (!gate) {
        auto executor = co_await asio::this_coro::executor;
        gate.emplace(executor, 5s);
      }
      if (open) {
        gate->cancel();
      } else {
        auto waiting = gate->async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
        open = true;
      }
      co_await pause(std::chrono::microseconds(300 * (c.count - i)));
      --trace.running;
      co_return static_cast<int>(i) * 10;
    };
    auto all = [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
      auto running = bounded_in_order<int>(c.count, c.width, item, [](int) { return false; });
      auto places = co_await std::move(running);
      gate.reset();  // before its pool goes
      co_return places;
    };
    const auto places = run_on_pool(all());
    ASSERT_EQ(places.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(places[i], std::optional<int>(static_cast<int>(i) * 10));
    EXPECT_EQ(trace.started, static_cast<int>(c.count));
    EXPECT_EQ(trace.peak, expected_peak);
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

// The faulting item ends first and the others well after it; the caller
// counts, as the fault reaches it, the items whose frames have ended.
TEST(BoundedInOrder, RethrowsATaskFaultOnceAllHaveEnded) {
  std::atomic<int> ended = 0;
  struct Ends {
    std::atomic<int>& ended;
    ~Ends() { ++ended; }
  };
  auto item = [&](std::size_t i) -> asio::awaitable<int> {
    const Ends end{ended};
    if (i == 1) throw std::logic_error("fault");
    co_await pause(20ms);
    co_return 1;
  };
  auto all = [&]() -> asio::awaitable<int> {
    try {
      co_await bounded_in_order<int>(4, 4, item, [](int) { return false; });
    } catch (const std::logic_error&) {
      co_return ended.load();
    }
    co_return -1;
  };
  EXPECT_EQ(run_on_pool(all()), 4);
}

}  // namespace async_bounded_in_order_test
