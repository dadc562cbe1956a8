#pragma once
// Stops one graph search. The search route keeps one handle in a guard that
// cancels when its request is abandoned; the job on the index worker checks
// the flag between engine runs, and the waiting side races `cancelled()`
// against the job:
//
//   QueryCancellation cancellation;
//   auto task_side = cancellation;        // the same flag
//   ... cancellation.cancel();            // once, from any thread
//   co_await task_side.cancelled();       // returns at once from now on
//
// Copies share one flag and one notifier. Cancelling is one-way.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "graph_server/search_index/readiness_notifier.h"

namespace vostrek::graph_server::search_index::query {

class QueryCancellation {
 public:
  QueryCancellation();

  // Sets the flag (sequentially consistent), then wakes every waiter.
  void cancel() const;
  bool is_cancelled() const noexcept { return inner_->is_cancelled.load(std::memory_order_acquire); }

  // Completes once the search is cancelled, or when this wait itself is
  // cancelled (a race that another branch won).
  [[nodiscard]] boost::asio::awaitable<void> cancelled() const;

  // How many waits are registered now; for tests.
  std::size_t waiting() const { return inner_->notify.waiting(); }

 private:
  struct Inner {
    ReadinessNotifier notify;
    std::atomic<bool> is_cancelled{false};
  };

  // The wait owns the state, so it outlives the handle it came from.
  static boost::asio::awaitable<void> wait(std::shared_ptr<Inner> inner);

  std::shared_ptr<Inner> inner_;
};

// Cancels the search when dropped still holding its handle: the request was
// abandoned before the search finished.
class CancelSearchOnDrop {
 public:
  explicit CancelSearchOnDrop(QueryCancellation cancellation) : cancellation_(std::move(cancellation)) {}
  CancelSearchOnDrop(const CancelSearchOnDrop&) = delete;
  CancelSearchOnDrop& operator=(const CancelSearchOnDrop&) = delete;
  ~CancelSearchOnDrop() {
    if (cancellation_) cancellation_->cancel();
  }

  // The search finished: dropping the guard no longer cancels it.
  void release() noexcept { cancellation_.reset(); }

 private:
  std::optional<QueryCancellation> cancellation_;
};

}  // namespace vostrek::graph_server::search_index::query
