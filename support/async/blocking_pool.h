#pragma once
// A small fixed set of threads for work that blocks (SQLite statements,
// files), so that the threads serving the network never do.
//
//   auto rows = co_await blocking(pool, [&] { return read_rows(connection); });
//
// runs the function on the pool and resumes the coroutine on its own
// executor with the result. An exception thrown by the function (a
// programming fault) is rethrown in the coroutine.
//
// g++ 12 destroys a lambda (or any brace-initialised aggregate) written as a
// temporary inside a co_await expression twice, which breaks captures with
// destructors (shared_ptr, strings, connections). Capture by reference, or
// name the lambda first:
//
//   auto job = [state = shared_state] { return state->read(); };
//   auto rows = co_await blocking(pool, std::move(job));
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::async {

class BlockingPool {
 public:
  using executor_type = boost::asio::thread_pool::executor_type;

  static constexpr std::size_t default_threads = 8;

  explicit BlockingPool(std::size_t threads = default_threads);
  // Stops the threads; jobs that have not started are dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return pool_.get_executor(); }
  std::size_t thread_count() const noexcept { return threads_; }

  // Waits until every queued job and timer has finished, then ends the threads.
  void join();
  // Ends the threads as soon as their current jobs return.
  void stop();

 private:
  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

namespace detail {

// A function returning a reference hands back a copy of the referred value.
template <typename Fn>
using BlockingResult = std::remove_cvref_t<std::invoke_result_t<Fn&>>;

template <typename R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <typename R>
struct BlockingOutcome {
  std::optional<BlockingValue<R>> value;
  std::exception_ptr fault;
};

template <typename Fn>
BlockingOutcome<BlockingResult<Fn>> run_capturing(Fn& fn) noexcept {
  using R = BlockingResult<Fn>;
  BlockingOutcome<R> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(fn());
    }
  } catch (...) {
    outcome.fault = std::current_exception();
  }
  return outcome;
}

// Not an aggregate on purpose: g++ 12 destroys brace-initialised temporaries
// inside a co_await expression twice.
class InitiateBlocking {
 public:
  explicit InitiateBlocking(BlockingPool::executor_type pool) : pool_(std::move(pool)) {}

  template <typename Handler, typename Fn>
  void operator()(Handler handler, Fn fn) const {
    // Keeps the caller's executor busy while the job runs elsewhere, so its
    // run() does not return under a waiting coroutine.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool_, [handler = std::move(handler), fn = std::move(fn), home = std::move(home)]() mutable {
      // The job and what it captured are gone before the caller resumes.
      std::optional<Fn> job(std::move(fn));
      auto outcome = run_capturing(*job);
      job.reset();
      boost::asio::post(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  }

 private:
  BlockingPool::executor_type pool_;
};

}  // namespace detail

template <std::invocable Fn>
boost::asio::awaitable<detail::BlockingResult<Fn>> blocking(BlockingPool& pool, Fn fn) {
  using R = detail::BlockingResult<Fn>;
  // Named, so that no temporary lives in the co_await expression.
  auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(detail::BlockingOutcome<R>)>(
      detail::InitiateBlocking(pool.get_executor()), boost::asio::use_awaitable, std::move(fn));
  auto outcome = co_await std::move(operation);
  if (outcome.fault) std::rethrow_exception(outcome.fault);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace vostrek::async
