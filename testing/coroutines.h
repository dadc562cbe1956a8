#pragma once
// Starting coroutines in tests: a fault inside one fails the test where the
// io_context runs, instead of vanishing.
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::testing {

// co_spawn keeps the lambda (and its captures) alive while the coroutine runs.
template <typename Fn>
void spawn(boost::asio::io_context& io, Fn&& fn) {
  boost::asio::co_spawn(io, std::forward<Fn>(fn), [](std::exception_ptr fault) {
    if (fault) std::rethrow_exception(fault);
  });
}

// Lets every ready handler run once.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vostrek::testing
