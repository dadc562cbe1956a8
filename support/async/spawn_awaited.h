#pragma once
// A task spawned on its own and awaited through a watch channel: when the
// awaiting coroutine is destroyed or cancelled, the task still runs to its
// end. A task that throws, or ends without a result, is answered by what
// `on_fault` makes of the fault's description.
//
//   auto result = co_await async::spawn_awaited(executor, std::move(task),
//                                               [](std::string what) { return failed(what); });
//
// For the .cpp files that spawn such tasks; it names Asio.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "support/async/watch.h"

namespace vostrek::async {

// The description given to `on_fault` for a task dropped without a result.
inline constexpr std::string_view task_ended_without_result = "the task ended without a result";

template <class T, class OnFault>
boost::asio::awaitable<T> spawn_awaited(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task,
                                        OnFault on_fault) {
  using Outcome = std::optional<T>;
  auto outcome = std::make_shared<WatchSender<Outcome>>(std::nullopt);
  auto receiver = outcome->subscribe();
  // The task's handler owns the sending end: a task dropped without a
  // result closes the channel.
  auto finish = [outcome, on_fault](std::exception_ptr fault, T result) mutable {
    if (fault) {
      std::string what = "unknown fault";
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& error) {
        what = error.what();
      } catch (...) {
      }
      outcome->send(on_fault(std::move(what)));
    } else {
      outcome->send(std::move(result));
    }
    outcome.reset();
  };
  boost::asio::co_spawn(executor, std::move(task), std::move(finish));
  while (true) {
    Outcome answered = receiver.borrow_and_mark();
    if (answered) co_return std::move(*answered);
    auto waiting = receiver.changed_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    const WatchWake wake = co_await std::move(waiting);
    if (wake == WatchWake::closed && !receiver.has_changed()) {
      co_return on_fault(std::string(task_ended_without_result));
    }
  }
}

}  // namespace vostrek::async
