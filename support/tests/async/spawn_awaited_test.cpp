/*
 * Checks a helper that runs a task as a coroutine of its own and passes the outcome to whoever
 * awaits it, using a caller-supplied function to turn a fault into a result. One test compares the
 * strings that come back for a normal end and for an exception. The other cancels the awaiting
 * side through a lost race and shows that the task still runs to its end.
 */
#include "support/async/spawn_awaited.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/async/first_of.h"

namespace async_spawn_awaited_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::async::spawn_awaited;

// Receives the exception's text, so "boom" becomes "fault: boom".
std::string faulted(std::string what) { return "fault: " + what; }

asio::awaitable<std::string> answer() { co_return "answered"; }

asio::awaitable<std::string> throws() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // plain call in the test instead of the awaited task.
  co_return "never";
}

asio::awaitable<void> expiry(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string await_on(asio::thread_pool& pool, asio::awaitable<std::string> task) {
  // Captures nothing and takes the task as a parameter, so everything the coroutine needs lives in
  // its own frame.
  auto awaited = [](asio::awaitable<std::string> task) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await spawn_awaited(executor, std::move(task), faulted);
  };
  auto done = asio::co_spawn(pool, awaited(std::move(task)), asio::use_future);
  // A stuck task yields a string that fails the comparison instead of blocking the test forever.
  if (done.wait_for(30s) != std::future_status::ready) return "no answer";
  return done.get();
}

TEST(SpawnAwaited, PassesTheResultOrTheFaultsDescriptionThrough) {
  asio::thread_pool pool(2);
  EXPECT_EQ(await_on(pool, answer()), "answered");
  EXPECT_EQ(await_on(pool, throws()), "fault: boom");
  pool.join();
}

TEST(SpawnAwaited, TheTaskRunsToItsEndWhenItsAwaiterIsCancelled) {
  asio::thread_pool pool(2);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<std::string> ended;
  // The shared future is a by-value parameter, so it stays in the task's frame after `race` has
  // ended. `ended` is a reference and must outlive the task, which the waits below ensure when the
  // test passes.
  auto gated = [](std::shared_future<void> opened, std::promise<std::string>& ended) -> asio::awaitable<std::string> {
    while (opened.wait_for(0s) != std::future_status::ready) co_await expiry(1ms);
    ended.set_value("ran to its end");
    co_return "late";
  };
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    auto awaiting = spawn_awaited(executor, gated(opened, ended), faulted);
    auto expiring = expiry(5ms);
    // The gate is still closed, so the task cannot finish and the 5 ms timer has to win with index
    // 1.
    auto first = co_await vostrek::async::first_of(std::move(awaiting), std::move(expiring));
    co_return first.index();
  };
  auto raced = asio::co_spawn(pool, race(), asio::use_future);
  ASSERT_EQ(raced.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1U);
  // Opened only after the race is decided, so whatever the task does from here on happens without
  // its awaiter.
  gate.set_value();
  // The task may already have set the value, which the promise keeps until the future is taken.
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(end.get(), "ran to its end");
  pool.join();
}

}  // namespace async_spawn_awaited_test
