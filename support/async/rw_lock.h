#pragma once
// A fair read-write lock for coroutines. Waiters are served in arrival order;
// readers that arrive while a writer waits queue behind it, so a steady flow
// of readers cannot starve writers. Consecutive readers at the front of the
// queue are let in together.
#include <cstddef>
#include <expected>
#include <optional>

#include "support/async/permit_queue.h"
#include "support/async/permit_wait.h"

namespace vostrek::async {

// The lock must outlive its guards and every wait on it.
class AsyncRwLock {
 public:
  // A reader takes one permit, a writer all of them.
  static constexpr std::size_t max_readers = std::size_t{1} << 30;

  AsyncRwLock() : queue_(max_readers), shared_(queue_, 1), exclusive_(queue_, max_readers) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  std::optional<SharedGuard> try_lock_shared() { return shared_.try_take(); }
  boost::asio::awaitable<SharedGuard> lock_shared() { return shared_.take(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<SharedGuard, AcquireFailure>> lock_shared_for(
      Clock::duration timeout) {
    return shared_.take_until(Clock::now() + timeout);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<SharedGuard, AcquireFailure>> lock_shared_until(
      Clock::time_point deadline) {
    return shared_.take_until(deadline);
  }
  template <typename Token>
  auto async_lock_shared(std::optional<Clock::time_point> deadline, Token&& token) {
    return shared_.async_take(deadline, std::forward<Token>(token));
  }

  std::optional<ExclusiveGuard> try_lock() { return exclusive_.try_take(); }
  boost::asio::awaitable<ExclusiveGuard> lock() { return exclusive_.take(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<ExclusiveGuard, AcquireFailure>> lock_for(
      Clock::duration timeout) {
    return exclusive_.take_until(Clock::now() + timeout);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<ExclusiveGuard, AcquireFailure>> lock_until(
      Clock::time_point deadline) {
    return exclusive_.take_until(deadline);
  }
  template <typename Token>
  auto async_lock(std::optional<Clock::time_point> deadline, Token&& token) {
    return exclusive_.async_take(deadline, std::forward<Token>(token));
  }

  std::size_t readers() const {
    const auto free = queue_.available();
    return free == 0 ? 0 : max_readers - free;
  }
  bool is_write_locked() const { return queue_.available() == 0; }
  std::size_t waiting() const { return queue_.waiting(); }

 private:
  detail::PermitQueue queue_;
  detail::PermitGate<SharedGuard> shared_;
  detail::PermitGate<ExclusiveGuard> exclusive_;
};

}  // namespace vostrek::async
