#pragma once

// Declares Asio's coroutine result type without Asio: a header that only
// names coroutines in its declarations includes this, and the files that
// define or await them include <boost/asio/awaitable.hpp>. The default
// executor is named here, since a declaration may not repeat the default.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vostrek::async {

template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace vostrek::async
