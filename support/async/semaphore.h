#pragma once
// A counting semaphore for coroutines that serves waiters strictly in
// arrival order. Guards are owned and movable, so a permit can be carried
// across suspension points and handed to another task.
#include <cstddef>
#include <expected>
#include <optional>

#include "support/async/permit_queue.h"
#include "support/async/permit_wait.h"

namespace vostrek::async {

// The semaphore must outlive its guards and every wait on it.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : queue_(permits), gate_(queue_, 1) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Succeeds only when a permit is free and nobody is waiting for one.
  std::optional<SemaphoreGuard> try_acquire() { return gate_.try_take(); }

  // Waits as long as it takes; a cancelled coroutine leaves the queue and
  // sees operation_aborted, a closed semaphore throws AcquireFailure::closed.
  boost::asio::awaitable<SemaphoreGuard> acquire() { return gate_.take(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<SemaphoreGuard, AcquireFailure>> acquire_for(
      Clock::duration timeout) {
    return gate_.take_until(Clock::now() + timeout);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<SemaphoreGuard, AcquireFailure>> acquire_until(
      Clock::time_point deadline) {
    return gate_.take_until(deadline);
  }

  // Blocks the calling thread: for start-up code, never an I/O thread.
  [[nodiscard]] std::expected<SemaphoreGuard, AcquireFailure> acquire_sync(
      std::optional<Clock::time_point> deadline = {}) {
    return gate_.take_sync(deadline);
  }

  // Completion signature void(boost::system::error_code, SemaphoreGuard).
  template <typename Token>
  auto async_acquire(std::optional<Clock::time_point> deadline, Token&& token) {
    return gate_.async_take(deadline, std::forward<Token>(token));
  }

  // Fails every waiter and every later acquisition with `closed`; guards
  // already held stay valid and still give their permits back.
  void close() { queue_.close(); }

  std::size_t available() const { return queue_.available(); }
  std::size_t waiting() const { return queue_.waiting(); }

 private:
  detail::PermitQueue queue_;
  detail::PermitGate<SemaphoreGuard> gate_;
};

}  // namespace vostrek::async
