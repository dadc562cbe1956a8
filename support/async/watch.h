#pragma once
// A watch channel: one sending end keeps the latest value and a version
// that every send advances; any number of receivers each remember the
// version they saw and wait for a later one. Every waiter is woken by a
// send; dropping the sender closes the channel and wakes them all.
//
//   async::WatchSender<int> sender(0);
//   auto receiver = sender.subscribe();
//   sender.send(7);                       // from any thread
//   auto wake = co_await receiver.changed_until(deadline);
//   if (wake == async::WatchWake::changed) use(receiver.borrow_and_mark());
//
// Sends never wait: the value is written under the channel's own lock and
// the waiters are woken on their own strands. A wait holds no lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

// The receiver returns a coroutine from an inline member, so the coroutine
// type must be complete here; few files include this header.
#include <boost/asio/awaitable.hpp>

#include "support/async/awaitable_fwd.h"

namespace vostrek::async {

enum class WatchWake {
  changed,  // a send after the version the receiver saw
  closed,   // the sender is gone and nothing newer was sent
  elapsed,  // the deadline passed first (or the wait was cancelled)
};

namespace detail {

struct WatchWaiter;

// The part of a channel that does not depend on its value: the version,
// the closed flag and the waiters, behind one lock.
class WatchCore {
 public:
  using Clock = std::chrono::steady_clock;

  WatchCore() = default;
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;
  virtual ~WatchCore() = default;

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  // Both read under lock().
  std::uint64_t version_locked() const noexcept { return version_; }
  bool closed_locked() const noexcept { return closed_; }

  // Advances the version (the value already written under the lock that
  // `held` owns), releases the lock and wakes every waiter.
  void advance_and_wake(std::unique_lock<std::mutex> held);
  void close();

  // Waits until the version passes `seen`, the channel closes or the
  // deadline passes, whichever comes first.
  static Awaitable<WatchWake> wait_past(std::shared_ptr<WatchCore> core, std::uint64_t seen,
                                        Clock::time_point deadline);

 private:
  friend struct WatchWaiter;
  void wake_all(std::unique_lock<std::mutex> held);
  void forget(const WatchWaiter* waiter);

  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  struct Waiters;
  std::shared_ptr<Waiters> waiters_;
};

template <class T>
class WatchShared final : public WatchCore {
 public:
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  T value;  // under lock()
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  // The latest value, without marking its version seen.
  T borrow() const {
    auto held = shared_->lock();
    return shared_->value;
  }
  // The latest value, its version now seen.
  T borrow_and_mark() {
    auto held = shared_->lock();
    seen_ = shared_->version_locked();
    return shared_->value;
  }
  // Whether a send came after the version seen.
  bool has_changed() const {
    auto held = shared_->lock();
    return shared_->version_locked() > seen_;
  }
  // Waits for a send after the version seen; with `changed` the receiver
  // has not yet marked it (borrow_and_mark does).
  [[nodiscard]] Awaitable<WatchWake> changed_until(Clock::time_point deadline) const {
    return detail::WatchCore::wait_past(shared_, seen_, deadline);
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {}

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : shared_(std::make_shared<detail::WatchShared<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      if (shared_) shared_->close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (shared_) shared_->close();
  }

  // The value becomes `value`, whether or not anybody listens; the last
  // send wins.
  void send(T value) {
    auto held = shared_->lock();
    shared_->value = std::move(value);
    shared_->advance_and_wake(std::move(held));
  }
  T borrow() const {
    auto held = shared_->lock();
    return shared_->value;
  }
  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    auto held = shared_->lock();
    return WatchReceiver<T>(shared_, shared_->version_locked());
  }

 private:
  std::shared_ptr<detail::WatchShared<T>> shared_;
};

}  // namespace vostrek::async
