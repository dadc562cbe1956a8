#pragma once
// The latest revision and lifecycle the child observers have seen of each
// child completion on the graph server, as a value that the result route
// watches instead of asking the graph server in a loop. Keyed by
// completion id (the graph node of the child interaction). Memory only:
// a completion without observers has no channel.
//
//   auto guard = observations.supervise(completion);     // the observers
//   observations.publish(completion, revision, lifecycle);
//   bool newer = co_await observations.hold(completion, seen);   // the route
//
// The registry's lock is held for one map operation only; a hold waits on
// its own receiver, outside it, so any number of requests wait on one
// completion while the observer publishes. Copies share one map.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "graph/model/current.h"
#include "support/async/awaitable_fwd.h"
#include "support/async/watch.h"

namespace vostrek::app_server::runs {

using CompletionId = std::int64_t;

struct ObservedRevision {
  std::uint64_t revision = 0;
  graph::CompletionLifecycle lifecycle = graph::CompletionLifecycle::active;

  friend bool operator==(const ObservedRevision&, const ObservedRevision&) = default;
};

using ObservationReceiver = async::WatchReceiver<std::optional<ObservedRevision>>;

class CompletionObservationGuard;

class CompletionObservations {
 public:
  // How long a hold waits at most.
  static constexpr std::chrono::milliseconds default_hold_bound{25'000};

  explicit CompletionObservations(std::chrono::milliseconds hold_bound = default_hold_bound);

  // Makes sure the completion has a channel (a new one holds nothing yet;
  // an existing one keeps its value); dropping the guard ends it.
  [[nodiscard]] CompletionObservationGuard supervise(CompletionId completion) const;
  // The channel's value becomes the observation and every waiter wakes; a
  // completion without a channel gets one holding it. The last wins.
  void publish(CompletionId completion, std::uint64_t revision, graph::CompletionLifecycle lifecycle) const;
  // A receiver at the current version, or none without a channel.
  std::optional<ObservationReceiver> subscribe(CompletionId completion) const;
  // Waits until an observation shows the completion past `revision` (a
  // greater revision, or a lifecycle that is no longer active) and answers
  // true, or answers false once the bound has passed or the channel closed.
  // An observation published before the call counts.
  [[nodiscard]] async::Awaitable<bool> hold(CompletionId completion, std::uint64_t revision) const;

  std::chrono::milliseconds hold_bound() const noexcept { return hold_bound_; }

 private:
  friend class CompletionObservationGuard;
  void end(CompletionId completion) const;

  struct Channels;
  std::shared_ptr<Channels> channels_;
  std::chrono::milliseconds hold_bound_;
};

// The observation of one completion; dropping it removes the channel and
// closes it for every receiver. A channel already gone is no error.
class CompletionObservationGuard {
 public:
  CompletionObservationGuard(CompletionObservations registry, CompletionId completion)
      : registry_(std::move(registry)), completion_(completion) {}
  CompletionObservationGuard(CompletionObservationGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, std::nullopt)), completion_(other.completion_) {}
  CompletionObservationGuard& operator=(CompletionObservationGuard&&) = delete;
  CompletionObservationGuard(const CompletionObservationGuard&) = delete;
  CompletionObservationGuard& operator=(const CompletionObservationGuard&) = delete;
  ~CompletionObservationGuard() {
    if (registry_) registry_->end(completion_);
  }

  CompletionId completion() const noexcept { return completion_; }

 private:
  std::optional<CompletionObservations> registry_;
  CompletionId completion_ = 0;
};

}  // namespace vostrek::app_server::runs
