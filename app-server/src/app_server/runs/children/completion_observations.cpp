/*
 * Keeps one watch channel per completion in a mutex-guarded map. Supervising or publishing creates
 * a channel, publishing replaces its value, and dropping the guard removes it. A hold subscribes
 * under the lock, then loops on its receiver without it, comparing each value with the caller's
 * revision until one is past it, the deadline comes or the channel closes.
 */
#include "app_server/runs/children/completion_observations.h"

#include <map>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::app_server::runs {

using ObservationSender = async::WatchSender<std::optional<ObservedRevision>>;

struct CompletionObservations::Channels {
  std::mutex mutex;
  std::map<CompletionId, ObservationSender> senders;
};

CompletionObservations::CompletionObservations(std::chrono::milliseconds hold_bound)
    : channels_(std::make_shared<Channels>()), hold_bound_(hold_bound) {}

CompletionObservationGuard CompletionObservations::supervise(CompletionId completion) const {
  {
    const std::lock_guard lock(channels_->mutex);
    channels_->senders.try_emplace(completion, std::nullopt);
  }
  return CompletionObservationGuard(*this, completion);
}

void CompletionObservations::publish(CompletionId completion, std::uint64_t revision,
                                     graph::CompletionLifecycle lifecycle) const {
  const ObservedRevision observed{.revision = revision, .lifecycle = lifecycle};
  const std::lock_guard lock(channels_->mutex);
  // A new channel starts out holding the observation; only one that already existed needs the
  // send.
  auto [at, created] = channels_->senders.try_emplace(completion, observed);
  if (!created) at->second.send(observed);
}

std::optional<ObservationReceiver> CompletionObservations::subscribe(CompletionId completion) const {
  const std::lock_guard lock(channels_->mutex);
  const auto found = channels_->senders.find(completion);
  if (found == channels_->senders.end()) return std::nullopt;
  return found->second.subscribe();
}

void CompletionObservations::end(CompletionId completion) const {
  // The sender is dropped outside the lock: closing wakes its waiters.
  std::optional<ObservationSender> ended;
  {
    const std::lock_guard lock(channels_->mutex);
    const auto found = channels_->senders.find(completion);
    if (found == channels_->senders.end()) return;
    ended.emplace(std::move(found->second));
    channels_->senders.erase(found);
  }
}

namespace {

// With revision 7 already seen, an active observation at 7 is not past it and one at 8 is; an
// ended completion is past it at whatever revision, even 5. An empty channel does not count.
bool observation_past(const std::optional<ObservedRevision>& observed, std::uint64_t revision) {
  return observed && (observed->lifecycle != graph::CompletionLifecycle::active || observed->revision > revision);
}

}  // namespace

async::Awaitable<bool> CompletionObservations::hold(CompletionId completion, std::uint64_t revision) const {
  // The deadline is fixed once, so wakes that bring nothing newer do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + hold_bound_;
  auto receiver = subscribe(completion);
  if (!receiver) {
    // Without a channel the full bound is still waited out, so a caller that asks in a loop is
    // paced rather than answered at once. A channel created meanwhile is found by the next call.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    co_return false;
  }
  while (true) {
    // Marking the value as seen makes the wait below end on a later one, not on the value just
    // tested.
    if (observation_past(receiver->borrow_and_mark(), revision)) co_return true;
    auto waiting = receiver->changed_until(deadline);
    const async::WatchWake wake = co_await std::move(waiting);
    if (wake != async::WatchWake::changed) co_return false;
  }
}

}  // namespace vostrek::app_server::runs
