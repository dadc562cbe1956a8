/*
 * Hands out a fixed count of permits in arrival order, with all state under one mutex. A request
 * is granted on arrival or parked in the list; give_back and withdraw then serve the front as far
 * as the free permits reach, and close empties the list. A parked waiter is detached and marked
 * unqueued under the lock but finished after it is released, so finish may reach back into the
 * queue. Whoever clears queued_ first, be it grant, deadline, cancellation or closing, settles how
 * the wait ends.
 */
#include "support/async/permit_queue.h"

#include <stdexcept>
#include <string>

namespace vostrek::async {

namespace {

class AcquireFailureCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vostrek.async.acquire"; }
  std::string message(int value) const override {
    switch (static_cast<AcquireFailure>(value)) {
      case AcquireFailure::timed_out:
        return "timed out while waiting for a permit";
      case AcquireFailure::closed:
        return "closed while waiting for a permit";
    }
    return "unknown acquire failure";
  }
};

}  // namespace

// Error codes compare categories by identity, so every caller must get this one instance.
const boost::system::error_category& acquire_failure_category() noexcept {
  static const AcquireFailureCategory category;
  return category;
}

boost::system::error_code make_error_code(AcquireFailure failure) noexcept {
  return {static_cast<int>(failure), acquire_failure_category()};
}

}  // namespace vostrek::async

namespace vostrek::async::detail {

PermitQueue::PermitQueue(std::size_t permits) : capacity_(permits), available_(permits) {
  if (permits == 0) throw std::invalid_argument("a permit queue needs at least one permit");
}

PermitQueue::~PermitQueue() {
  // Waiters still queued here belong to coroutines that were never resumed;
  // dropping them destroys those frames.
  std::list<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mutex_);
    // The list swapped into is declared outside the locked block, so the waiters die after the
    // mutex is released; a guard destroyed along with them could call give_back, which locks it
    // again.
    left.swap(queue_);
    for (auto& waiter : left) waiter->queued_ = false;
  }
}

bool PermitQueue::try_take(std::size_t weight) {
  std::lock_guard lock(mutex_);
  if (closed_ || !queue_.empty() || available_ < weight) return false;
  available_ -= weight;
  return true;
}

void PermitQueue::enqueue(const std::shared_ptr<Waiter>& waiter) {
  if (waiter->weight_ == 0 || waiter->weight_ > capacity_) {
    throw std::invalid_argument("a waiter asks for more permits than the queue holds");
  }
  WaitOutcome immediate;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      immediate = WaitOutcome::closed;
    } else if (queue_.empty() && available_ >= waiter->weight_) {
      available_ -= waiter->weight_;
      immediate = WaitOutcome::granted;
    } else {
      // Arming and insertion share one locked section: a deadline that fires at once blocks in
      // withdraw until queued_ is set, and so finds the waiter.
      waiter->arm();
      waiter->position_ = queue_.insert(queue_.end(), waiter);
      waiter->queued_ = true;
      return;
    }
  }
  waiter->finish(immediate);
}

void PermitQueue::give_back(std::size_t weight) noexcept {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    available_ += weight;
    grant_front(granted);
  }
  finish_all(granted, WaitOutcome::granted);
}

void PermitQueue::withdraw(Waiter& waiter, WaitOutcome outcome) {
  std::shared_ptr<Waiter> removed;
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    if (!waiter.queued_) return;
    // Keeps the waiter alive for finish after its list node is gone.
    removed = std::move(*waiter.position_);
    queue_.erase(waiter.position_);
    waiter.queued_ = false;
    // A heavy waiter leaving the front may let lighter ones behind it in.
    grant_front(granted);
  }
  removed->finish(outcome);
  finish_all(granted, WaitOutcome::granted);
}

void PermitQueue::close() {
  std::vector<std::shared_ptr<Waiter>> closed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Reserving first means no push_back can throw halfway, with some entries already moved from.
    closed.reserve(queue_.size());
    for (auto& waiter : queue_) {
      waiter->queued_ = false;
      closed.push_back(std::move(waiter));
    }
    queue_.clear();
  }
  finish_all(closed, WaitOutcome::closed);
}

std::size_t PermitQueue::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t PermitQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool PermitQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// With 3 permits free and weights 2, 1, 1 queued, the first two are granted and the third stays.
// Permits are deducted here, before the waiter hears of it, so no try_take can slip in between.
void PermitQueue::grant_front(std::vector<std::shared_ptr<Waiter>>& granted) {
  while (!queue_.empty() && available_ >= queue_.front()->weight_) {
    auto waiter = std::move(queue_.front());
    queue_.pop_front();
    waiter->queued_ = false;
    available_ -= waiter->weight_;
    granted.push_back(std::move(waiter));
  }
}

void PermitQueue::finish_all(std::vector<std::shared_ptr<Waiter>>& waiters, WaitOutcome outcome) {
  for (auto& waiter : waiters) waiter->finish(outcome);
}

}  // namespace vostrek::async::detail
