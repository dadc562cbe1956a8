/*
 * Lets one side cancel a search and others await that, through a shared flag and notifier.
 */
#include "graph_server/search_index/query/cancellation.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::graph_server::search_index::query {

QueryCancellation::QueryCancellation() : inner_(std::make_shared<Inner>()) {}

void QueryCancellation::cancel() const {
  // The flag must be set before the wake-up, or a woken waiter could find it clear and wait again.
  inner_->is_cancelled.store(true, std::memory_order_seq_cst);
  inner_->notify.notify_all();
}

boost::asio::awaitable<void> QueryCancellation::cancelled() const { return wait(inner_); }

boost::asio::awaitable<void> QueryCancellation::wait(std::shared_ptr<Inner> inner) {
  // A wake-up alone proves nothing, so each round checks the flag again; an error ends the wait.
  for (;;) {
    // The ticket before the flag: a cancellation between the two still
    // completes the wait.
    const auto ticket = inner->notify.listen();
    if (inner->is_cancelled.load(std::memory_order_acquire)) co_return;
    auto wait = inner->notify.async_wait(ticket, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    if (error) co_return;
  }
}

}  // namespace vostrek::graph_server::search_index::query
