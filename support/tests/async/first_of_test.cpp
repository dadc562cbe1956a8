/*
 * Races coroutines on multi-threaded pools and checks which branch's result comes back. One kind
 * of branch is answered by a detached thread, and both that answer and a cancellation end in
 * Pending::complete, where a mutex lets just the first of them take the handler. The taken handler
 * is then posted to its own executor, so the coroutine never resumes on the answering thread. One
 * test repeats short races with close timings, the other checks the winner's index and value.
 */
#include "support/async/first_of.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace async_first_of_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::first_of;

// An operation answered by a thread outside the executor, the way a worker
// answers a queued job: whoever takes the handler first (the answer or a
// cancellation) completes it on its own executor, clearing the slot there.
template <class Handler>
class Pending {
 public:
  explicit Pending(Handler handler) : handler_(std::move(handler)) {}
  void complete(int value) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex_);
      // An empty optional means the other side has already completed the operation, so this call's
      // value is dropped. For example, a thread arriving with 1 after a cancellation delivered -1
      // changes nothing.
      if (!handler_) return;
      taken.emplace(std::move(*handler_));
      handler_.reset();
    }
    // The executor has to be read before the lambda below moves the handler out of `taken`.
    auto home = asio::get_associated_executor(*taken);
    asio::post(home, [handler = std::move(*taken), value]() mutable {
      // The slot is cleared before the call because the call consumes the handler, and the
      // coroutine it resumes may install a new cancellation handler in the same slot.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(value);
    });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

struct InitiateAnswer {
  template <class Handler>
  void operator()(Handler handler, std::chrono::microseconds after) const {
    // Fetched first, since the next line moves the handler away.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<Pending<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      // The slot holds just a weak reference. Once the thread has finished and dropped its shared
      // one, a late cancellation finds nothing to lock and does nothing.
      slot.assign([gone = std::weak_ptr(pending)](asio::cancellation_type) {
        if (auto pending = gone.lock()) pending->complete(-1);
      });
    }
    // The detached thread owns a reference, so the Pending object outlives the race even when
    // another branch won long before the sleep ends.
    std::thread([pending, after] {
      std::this_thread::sleep_for(after);
      pending->complete(1);
    }).detach();
  }
};

asio::awaitable<int> answer_after(std::chrono::microseconds after) {
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(int)>(InitiateAnswer{}, asio::use_awaitable, after);
  co_return co_await std::move(operation);
}

asio::awaitable<int> at_once() { co_return 2; }

asio::awaitable<void> expiry(std::chrono::microseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
}

// On a pool of several threads, with no strand: the branches of a bare
// `a || b` would complete and cancel each other on different threads.
TEST(FirstOf, BranchesAnsweredFromOtherThreadsRaceSafelyOnAPoolWithoutAStrand) {
  asio::thread_pool pool(4);
  std::atomic<int> answered = 0, cancelled = 0, other = 0;
  for (int round = 0; round < 400; ++round) {
    // The answer's delay cycles through 0 to 120 µs and the timer's through 0 to 80 µs, so all 35
    // pairings recur every 35 rounds. Round 8, for example, pairs 20 µs with 60 µs.
    const auto after = std::chrono::microseconds(round % 7 * 20);
    auto race = [&, after]() -> asio::awaitable<void> {
      auto answer = answer_after(after);
      auto now = at_once();
      auto timer = expiry(std::chrono::microseconds(round % 5 * 20));
      auto first = co_await first_of(std::move(answer), std::move(now), std::move(timer));
      // Branch 0 yields 1 when its thread answered and -1 when it was cancelled, which keeps the
      // two outcomes apart.
      if (first.index() == 0) {
        (std::get<0>(first) == 1 ? answered : cancelled)++;
      } else {
        other++;
      }
    };
    auto done = asio::co_spawn(pool, race(), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }
  pool.join();
  EXPECT_EQ(answered + cancelled + other, 400);
}

TEST(FirstOf, AnswersTheFirstAndCancelsTheRest) {
  asio::thread_pool pool(2);
  auto race = []() -> asio::awaitable<std::pair<std::size_t, int>> {
    auto slow = answer_after(2s);
    auto fast = answer_after(1ms);
    auto first = co_await first_of(std::move(slow), std::move(fast));
    co_return std::pair{first.index(), first.index() == 0 ? std::get<0>(first) : std::get<1>(first)};
  };
  auto answer = asio::co_spawn(pool, race(), asio::use_future);
  // The limit of 1 s lies below the slow branch's 2 s, so this passes only if that branch is
  // cancelled and not waited out.
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  // The fast branch was passed second, so the winning index is 1, and its thread answers with the
  // value 1.
  EXPECT_EQ(answer.get(), (std::pair<std::size_t, int>{1, 1}));
  pool.join();
}

}  // namespace async_first_of_test
