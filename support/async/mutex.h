#pragma once
// A first-in first-out mutex for coroutines: a semaphore of one permit whose
// guard may be held across suspension points.
#include <expected>
#include <optional>

#include "support/async/permit_queue.h"
#include "support/async/permit_wait.h"

namespace vostrek::async {

// The mutex must outlive its guards and every wait on it.
class AsyncMutex {
 public:
  AsyncMutex() : queue_(1), gate_(queue_, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<MutexGuard> try_lock() { return gate_.try_take(); }
  boost::asio::awaitable<MutexGuard> lock() { return gate_.take(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<MutexGuard, AcquireFailure>> lock_for(Clock::duration timeout) {
    return gate_.take_until(Clock::now() + timeout);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<MutexGuard, AcquireFailure>> lock_until(
      Clock::time_point deadline) {
    return gate_.take_until(deadline);
  }
  // Blocks the calling thread: for start-up code, never an I/O thread.
  [[nodiscard]] std::expected<MutexGuard, AcquireFailure> lock_sync(std::optional<Clock::time_point> deadline = {}) {
    return gate_.take_sync(deadline);
  }
  template <typename Token>
  auto async_lock(std::optional<Clock::time_point> deadline, Token&& token) {
    return gate_.async_take(deadline, std::forward<Token>(token));
  }

  bool is_locked() const { return queue_.available() == 0; }
  std::size_t waiting() const { return queue_.waiting(); }

 private:
  detail::PermitQueue queue_;
  detail::PermitGate<MutexGuard> gate_;
};

}  // namespace vostrek::async
