#pragma once
// Runs `make(i)` for every index below `count`, at most `width` at a time,
// and gives each result in its index's place: the items of a list whose
// reads wait on the network, answered in the list's order.
//
//   auto places = co_await async::bounded_in_order<Answer>(
//       items.size(), 8, [&](std::size_t i) { return read(items[i]); },
//       [](const Answer& answer) { return !answer; });
//
// Indices start in order. Once a result satisfies `last`, no later index
// starts: the places of indices never started stay empty, and every index
// before the first such result has its result, so the first failure in
// order is the one a loop would have met. The tasks share a strand of their
// own, so `make` and `last` never run at once. An exception of a task (a
// programming fault) is rethrown here once every task has ended.
//
// `make` returns the awaitable; the caller's objects it refers to live
// until this returns.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::async {

template <class R, class Make, class Last>
boost::asio::awaitable<std::vector<std::optional<R>>> bounded_in_order(std::size_t count, std::size_t width, Make make,
                                                                       Last last) {
  std::vector<std::optional<R>> places(count);
  if (count == 0) co_return places;
  std::size_t next = 0;
  bool stopped = false;
  auto worker = [&]() -> boost::asio::awaitable<void> {
    while (!stopped && next < count) {
      const std::size_t index = next++;
      auto running = make(index);
      R result = co_await std::move(running);
      if (last(result)) stopped = true;
      places[index].emplace(std::move(result));
    }
  };
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  using Spawned = decltype(boost::asio::co_spawn(strand, worker(), boost::asio::deferred));
  std::vector<Spawned> workers;
  const std::size_t started = std::clamp<std::size_t>(width, 1, count);
  workers.reserve(started);
  for (std::size_t i = 0; i < started; ++i)
    workers.push_back(boost::asio::co_spawn(strand, worker(), boost::asio::deferred));
  auto group = boost::asio::experimental::make_parallel_group(std::move(workers));
  auto waiting = group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  auto [order, faults] = co_await std::move(waiting);
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  co_return places;
}

}  // namespace vostrek::async
