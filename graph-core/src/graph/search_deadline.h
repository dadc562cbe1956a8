#pragma once
// Bounds one search-index call of a write by the write's deadline. Every
// index call of one write shares the deadline taken once for that write, so
// a slow call cannot stretch the write's total budget.
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph/error.h"
#include "graph/search_index.h"
#include "support/async/first_of.h"

namespace vostrek::graph {

inline constexpr std::string_view search_budget_exceeded =
    "the search index did not answer within its budget; the write was not saved";

// The call's own result, or Internal `search_budget_exceeded` once the
// deadline passes; the pending call is then cancelled and dropped.
template <class T>
[[nodiscard]] boost::asio::awaitable<GraphResult<T>> search_call_within(SearchDeadline deadline,
                                                                        boost::asio::awaitable<GraphResult<T>> call) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // Named before awaiting: g++ 12 mishandles temporaries of co_await.
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto race = async::first_of(std::move(call), std::move(expiry));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(GraphError::internal(search_budget_exceeded));
}

}  // namespace vostrek::graph
