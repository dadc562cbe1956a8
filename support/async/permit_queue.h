#pragma once
// The first-in first-out core shared by the semaphore, the mutex and the
// read-write lock: a count of permits and a queue of waiters, each asking for
// a weight of permits. Only the front of the queue is ever served, so a heavy
// waiter (a writer) holds back everyone who arrived after it.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "support/async/guard_fwd.h"

namespace vostrek::async {

// Why a wait ended without permits. A cancelled wait is reported the way
// Asio reports it, as boost::asio::error::operation_aborted.
enum class AcquireFailure {
  timed_out = 1,
  closed = 2,
};

const boost::system::error_category& acquire_failure_category() noexcept;
boost::system::error_code make_error_code(AcquireFailure failure) noexcept;

}  // namespace vostrek::async

template <>
struct boost::system::is_error_code_enum<vostrek::async::AcquireFailure> : std::true_type {};

namespace vostrek::async::detail {

enum class WaitOutcome { granted, timed_out, cancelled, closed };

class PermitQueue;

// One queued request. `finish` is called exactly once, never under the
// queue's lock; when the outcome is `granted` the permits already belong to
// the waiter and must be handed on or given back.
class Waiter {
 public:
  explicit Waiter(std::size_t weight) noexcept : weight_(weight) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  std::size_t weight() const noexcept { return weight_; }

 protected:
  // Runs under the queue's lock just before the waiter becomes visible to
  // other threads: the place to start deadline timers and hook cancellation.
  virtual void arm() {}
  virtual void finish(WaitOutcome outcome) = 0;

 private:
  friend class PermitQueue;
  std::size_t weight_;
  bool queued_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator position_;
};

class PermitQueue {
 public:
  explicit PermitQueue(std::size_t permits);
  ~PermitQueue();
  PermitQueue(const PermitQueue&) = delete;
  PermitQueue& operator=(const PermitQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Takes permits only when nobody is queued, so it never overtakes a waiter.
  bool try_take(std::size_t weight);
  // Grants at once when nobody is queued and permits suffice, else queues.
  // A closed queue finishes the waiter with `closed`.
  void enqueue(const std::shared_ptr<Waiter>& waiter);
  void give_back(std::size_t weight) noexcept;
  // Deadline or cancellation: removes a still-queued waiter and finishes it
  // with `outcome`; a waiter already granted keeps its permits.
  void withdraw(Waiter& waiter, WaitOutcome outcome);
  // Every queued waiter and every later request fails with `closed`;
  // permits still come back through give_back.
  void close();

  std::size_t available() const;
  std::size_t waiting() const;
  bool is_closed() const;

 private:
  // Pops every front waiter that can be served now; caller holds the lock.
  void grant_front(std::vector<std::shared_ptr<Waiter>>& granted);
  static void finish_all(std::vector<std::shared_ptr<Waiter>>& waiters, WaitOutcome outcome);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vostrek::async::detail

namespace vostrek::async {

// Owns `weight` permits of a queue until destroyed, released or moved from.
// Tag keeps the guards of different primitives apart.
template <typename Tag>
class [[nodiscard]] PermitGuard {
 public:
  PermitGuard() noexcept = default;
  PermitGuard(detail::PermitQueue& queue, std::size_t weight) noexcept : queue_(&queue), weight_(weight) {}
  PermitGuard(PermitGuard&& other) noexcept
      : queue_(std::exchange(other.queue_, nullptr)), weight_(std::exchange(other.weight_, 0)) {}
  PermitGuard& operator=(PermitGuard&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::exchange(other.queue_, nullptr);
      weight_ = std::exchange(other.weight_, 0);
    }
    return *this;
  }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() { release(); }

  bool owns_permit() const noexcept { return queue_ != nullptr; }
  explicit operator bool() const noexcept { return owns_permit(); }

  void release() noexcept {
    if (queue_ != nullptr) std::exchange(queue_, nullptr)->give_back(std::exchange(weight_, 0));
  }

 private:
  detail::PermitQueue* queue_ = nullptr;
  std::size_t weight_ = 0;
};

}  // namespace vostrek::async
