#pragma once
// The first of several operations to complete; the others are cancelled and
// awaited before it returns, as with Asio's `a || b`:
//
//   auto first = co_await first_of(std::move(answer), std::move(expiry));
//   if (first.index() == 0) ...
//
// The race runs on a strand of its own. Asio's cancellation signals are not
// safe to use from two threads at once, and on an io_context run by several
// threads the branches of a bare `a || b` complete, and cancel each other,
// on different threads: a branch clearing its slot while another emits into
// it frees the handler being called. A caller already on a strand pays one
// more strand; a caller on a bare executor needs it.
//
// Name the operations before the call (g++ 12 mishandles temporaries inside
// co_await expressions), as above.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::async {

namespace detail {

using namespace boost::asio::experimental::awaitable_operators;

template <class... T>
using FirstOf = typename decltype((... || std::declval<boost::asio::awaitable<T>>()))::value_type;

template <class... T>
boost::asio::awaitable<FirstOf<T...>> race(boost::asio::awaitable<T>... operations) {
  auto first = (... || std::move(operations));
  co_return co_await std::move(first);
}

}  // namespace detail

template <class... T>
requires(sizeof...(T) >=
         2) boost::asio::awaitable<detail::FirstOf<T...>> first_of(boost::asio::awaitable<T>... operations) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto raced = boost::asio::co_spawn(strand, detail::race(std::move(operations)...), boost::asio::use_awaitable);
  co_return co_await std::move(raced);
}

}  // namespace vostrek::async
