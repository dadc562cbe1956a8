#pragma once
// Wakes every coroutine waiting at the moment of `notify_all`, on whichever
// threads they wait. A waiter takes a ticket before it checks what it waits
// for and then waits with that ticket, so a notification that falls between
// the check and the wait is not lost:
//
//   auto ticket = notifier.listen();
//   if (done()) co_return;
//   auto [error] = co_await notifier.async_wait(ticket, as_tuple(use_awaitable));
//
// A wait completes with no error once a notification came after its ticket
// was taken, or with operation_aborted when its cancellation slot fires.
// The notifier must outlive every wait on it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace vostrek::graph_server::search_index {

class ReadinessNotifier {
 public:
  using Ticket = std::uint64_t;

  ReadinessNotifier() = default;
  ReadinessNotifier(const ReadinessNotifier&) = delete;
  ReadinessNotifier& operator=(const ReadinessNotifier&) = delete;

  [[nodiscard]] Ticket listen() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // Completes every wait registered now; later waits with an older ticket
  // complete at once.
  void notify_all() {
    std::map<std::uint64_t, std::unique_ptr<Waiting>> woken;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      woken.swap(waiting_);
    }
    for (auto& [id, waiting] : woken) waiting->complete({});
  }

  template <class Token>
  auto async_wait(Ticket ticket, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, Ticket ticket) { start(std::move(handler), ticket); }, token, ticket);
  }

  // How many waits are registered; for tests.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void complete(boost::system::error_code error) = 0;
  };

  // Completes on the waiter's own executor, keeping it busy meanwhile.
  template <class Handler>
  class WaitingFor final : public Waiting {
   public:
    explicit WaitingFor(Handler handler)
        : home_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void complete(boost::system::error_code error) override {
      boost::asio::post(home_, [handler = std::move(handler_), error]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(error);
      });
    }

   private:
    using Home = decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked));
    Home home_;
    Handler handler_;
  };

  template <class Handler>
  void start(Handler handler, Ticket ticket) {
    // The slot is set before the wait can complete anywhere, so that the
    // completion's clearing of it comes after.
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([this, id](boost::asio::cancellation_type) { withdraw(id); });
    }
    auto waiting = std::make_unique<WaitingFor<Handler>>(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      if (ticket == generation_) {
        waiting_.emplace(id, std::move(waiting));
        return;
      }
    }
    waiting->complete({});
  }

  void withdraw(std::uint64_t id) {
    std::unique_ptr<Waiting> withdrawn;
    {
      std::lock_guard lock(mutex_);
      auto found = waiting_.find(id);
      if (found == waiting_.end()) return;
      withdrawn = std::move(found->second);
      waiting_.erase(found);
    }
    withdrawn->complete(boost::asio::error::operation_aborted);
  }

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> next_id_{0};
  std::map<std::uint64_t, std::unique_ptr<Waiting>> waiting_;
};

}  // namespace vostrek::graph_server::search_index
