/*
 * Turns a request for permits into something a caller can wait on. The coroutine and thread paths
 * of PermitGate first try to take permits directly and otherwise enqueue a waiter: AsyncWaiter
 * posts a completion to the handler's executor, SyncWaiter wakes a blocked thread. Grants and
 * closing reach a waiter through finish; deadlines and cancellation go through
 * PermitQueue::withdraw, which calls finish only if the waiter is still queued. Granted permits
 * are already deducted from the queue, so a Guard is built around them without taking again.
 */
#pragma once
// Waiting for permits: as an Asio operation (any completion token, with an
// optional deadline and per-operation cancellation), as coroutines, and on a
// plain thread for start-up code and tests.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/permit_queue.h"

namespace vostrek::async {

using Clock = std::chrono::steady_clock;

}  // namespace vostrek::async

namespace vostrek::async::detail {

// Granted maps to the zero code, which tests as no error.
inline boost::system::error_code wait_error(WaitOutcome outcome) noexcept {
  switch (outcome) {
    case WaitOutcome::granted:
      return {};
    case WaitOutcome::timed_out:
      return make_error_code(AcquireFailure::timed_out);
    case WaitOutcome::closed:
      return make_error_code(AcquireFailure::closed);
    case WaitOutcome::cancelled:
      break;
  }
  return boost::asio::error::operation_aborted;
}

// A queued Asio operation. The completion always goes through the handler's
// executor; a granted guard travels inside the posted function so that a
// completion that never runs still gives its permits back.
template <typename Guard, typename Handler>
class AsyncWaiter final : public Waiter, public std::enable_shared_from_this<AsyncWaiter<Guard, Handler>> {
  using Executor = boost::asio::associated_executor_t<Handler>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(std::declval<const Executor&>(),
                                                                 boost::asio::execution::outstanding_work.tracked))>;
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

 public:
  // The executor is read from the handler before the handler is moved away, which relies on
  // executor_ being declared ahead of handler_.
  AsyncWaiter(PermitQueue& queue, std::size_t weight, Handler handler, std::optional<Clock::time_point> deadline)
      : Waiter(weight),
        queue_(&queue),
        executor_(boost::asio::get_associated_executor(handler)),
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        deadline_(deadline) {}

 protected:
  // Called with the queue's mutex held, so nothing here may call back into the queue. async_wait
  // never runs its handler inline, so even a deadline already past reaches withdraw later, from
  // the executor.
  void arm() override {
    if (deadline_) {
      timer_.emplace(executor_, *deadline_);
      // Held weakly because the timer is a member of the waiter: a strong pointer would keep a
      // dropped waiter alive until its deadline. The raw queue pointer is used only once the weak
      // one has been locked.
      timer_->async_wait([weak = this->weak_from_this(), queue = queue_](const boost::system::error_code& error) {
        if (error) return;  // cancelled: the wait already ended another way
        if (auto self = weak.lock()) queue->withdraw(*self, WaitOutcome::timed_out);
      });
    }
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(this->weak_from_this(), queue_);
  }

  // Posts instead of calling, so the handler never runs inside the enqueue, give_back or close
  // that ended the wait. The captured self keeps the waiter alive once the queue has let go of it.
  // For outcomes other than granted the guard is empty and gives nothing back.
  void finish(WaitOutcome outcome) override {
    Guard guard = outcome == WaitOutcome::granted ? Guard(*queue_, weight()) : Guard();
    boost::asio::post(work_, [self = this->shared_from_this(), guard = std::move(guard),
                              error = wait_error(outcome)]() mutable { self->complete(error, std::move(guard)); });
  }

 private:
  struct CancelHandler {
    std::weak_ptr<Waiter> waiter;
    PermitQueue* queue;
    void operator()(boost::asio::cancellation_type type) {
      using boost::asio::cancellation_type;
      // Leaving the queue has no partial effect to undo, so a request of any of the three
      // strengths is honoured.
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
          cancellation_type::none) {
        return;
      }
      if (auto self = waiter.lock()) queue->withdraw(*self, WaitOutcome::cancelled);
    }
  };

  // The handler is moved to a local and its slot cleared before the call, because the handler may
  // start another operation that installs its own cancellation in the same slot.
  void complete(const boost::system::error_code& error, Guard guard) {
    // An expiry already on its way may still arrive without an error; withdraw then finds the
    // waiter no longer queued and does nothing.
    if (timer_) timer_->cancel();
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(error, std::move(guard));
  }

  PermitQueue* queue_;
  Executor executor_;
  // Tracked work keeps an io_context from running out of work while this queue entry is all that
  // is pending.
  WorkExecutor work_;
  std::optional<Handler> handler_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Timer> timer_;
};

// A waiting thread, for code that is not a coroutine.
class SyncWaiter final : public Waiter {
 public:
  using Waiter::Waiter;

  // A passed deadline is only a request to leave. If give_back grants on another thread just then,
  // queued_ is already false, withdraw returns at once, and the second wait picks up granted
  // instead of losing the permits.
  WaitOutcome wait(PermitQueue& queue, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto done = [&] { return outcome_.has_value(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, done)) {
        // withdraw may call finish on this very thread, and finish locks mutex_, so keeping it
        // held would deadlock.
        lock.unlock();
        queue.withdraw(*this, WaitOutcome::timed_out);
        lock.lock();
        // Either the withdrawal finished us or a grant raced it and wins.
        ready_.wait(lock, done);
      }
    } else {
      ready_.wait(lock, done);
    }
    return *outcome_;
  }

 protected:
  void finish(WaitOutcome outcome) override {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<WaitOutcome> outcome_;
};

// The ways to take a fixed weight of permits from one queue.
template <typename Guard>
class PermitGate {
 public:
  PermitGate(PermitQueue& queue, std::size_t weight) noexcept : queue_(&queue), weight_(weight) {}

  std::optional<Guard> try_take() const {
    if (!queue_->try_take(weight_)) return std::nullopt;
    return std::optional<Guard>(std::in_place, *queue_, weight_);
  }

  // Completion signature void(error_code, Guard): AcquireFailure on a
  // deadline or a closed queue, operation_aborted on cancellation.
  template <typename Token>
  auto async_take(std::optional<Clock::time_point> deadline, Token&& token) const {
    // The lambda copies the queue pointer, weight and deadline, not the gate, because a token such
    // as use_awaitable may start the operation later, when it is awaited.
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [queue = queue_, weight = weight_, deadline](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          // Shared ownership must exist before enqueue, since arm and finish both derive pointers
          // from it.
          queue->enqueue(std::make_shared<AsyncWaiter<Guard, Handler>>(*queue, weight, std::move(handler), deadline));
        },
        token);
  }

  // A failed wait surfaces as boost::system::system_error, because use_awaitable turns a non-zero
  // code into an exception.
  boost::asio::awaitable<Guard> take() const {
    if (auto guard = try_take()) co_return std::move(*guard);
    // Named, so that no temporary lives in the co_await expression (see
    // blocking_pool.h).
    auto operation = async_take(std::nullopt, boost::asio::use_awaitable);
    co_return co_await std::move(operation);
  }

  [[nodiscard]] boost::asio::awaitable<std::expected<Guard, AcquireFailure>> take_until(
      Clock::time_point deadline) const {
    // Tried before the deadline is looked at, so a free permit is granted even when the deadline
    // has already passed.
    if (auto guard = try_take()) co_return std::move(*guard);
    auto operation = async_take(deadline, boost::asio::as_tuple(boost::asio::use_awaitable));
    // as_tuple delivers the error as a value, so a timeout or closing can be returned instead of
    // thrown.
    auto [error, guard] = co_await std::move(operation);
    if (!error) co_return std::move(guard);
    if (error == AcquireFailure::timed_out) co_return std::unexpected(AcquireFailure::timed_out);
    if (error == AcquireFailure::closed) co_return std::unexpected(AcquireFailure::closed);
    // Cancellation ends the coroutine the way any cancelled Asio wait does.
    throw boost::system::system_error(error);
  }

  [[nodiscard]] std::expected<Guard, AcquireFailure> take_sync(std::optional<Clock::time_point> deadline) const {
    if (auto guard = try_take()) return std::move(*guard);
    auto waiter = std::make_shared<SyncWaiter>(weight_);
    queue_->enqueue(waiter);
    switch (waiter->wait(*queue_, deadline)) {
      case WaitOutcome::granted:
        return Guard(*queue_, weight_);
      case WaitOutcome::closed:
        return std::unexpected(AcquireFailure::closed);
      // A SyncWaiter hooks up no cancellation, so it is the timeout that ends up here.
      case WaitOutcome::timed_out:
      case WaitOutcome::cancelled:
        break;
    }
    return std::unexpected(AcquireFailure::timed_out);
  }

 private:
  PermitQueue* queue_;
  std::size_t weight_;
};

}  // namespace vostrek::async::detail
