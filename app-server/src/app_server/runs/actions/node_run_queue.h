#pragma once
// The run queue of a graph node: at most one run at a time holds a node of
// a thread. An action run (and a run the user resumes) first arrives at its
// node; it goes at once when the node is free and otherwise waits behind
// the runs already there, in the order of their wait keys (sequence in the
// thread, then id). When the holder lets go, the node passes to the next
// waiter; a waiter that stands durably "queued" for its node is moved back
// to "submitted" in the same step and named for dispatch.
//
//   const Arrival arrival = co_await queue.arrive(key, run, sequence);
//   auto admitted = co_await queue.admit(service, key, run, sequence, arrival);
//   // Proceed: start it; Queued: it starts when the node is handed to it.
//
// The queue lives in memory only; its durable companions are the
// `node_runs` rows and the "queued" status of a waiting run. One FIFO
// asynchronous mutex guards every node's state and is held across the
// statements of `admit` and `release`, so hand-over choices are made one at
// a time for the whole server; it is never held while awaiting the run
// capacity's mutex, and nothing takes it while holding that mutex or a
// pooled connection. `depart` lets go of it before it releases.
//
// Beside the nodes the queue counts the preparations under way per run (a
// blocking mutex held for one update), which a stop asks before settling.
// Copies are cheap and share one state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}

namespace vostrek::app_server::runs {

class RetryDelay;

using NodeRunKey = storage::sqlite::node_runs::NodeRunKey;

// How a run arrived; kept by the caller and passed back to `admit` and
// `depart`, which act on it.
enum class Arrival : std::uint8_t {
  holding = 0,          // the run holds the node now (or again)
  waiting = 1,          // a new wait entry was made for it
  already_waiting = 2,  // it already waited; nothing changed
};

enum class NodeAdmission : std::uint8_t {
  proceed = 0,    // the run holds the node and may start
  queued = 1,     // it waits, durably "queued"
  withdrawn = 2,  // it could not be queued; its unqueued entries are gone
};

// (sequence of the run in its thread, run id): the order of hand-over.
using WaitKey = std::pair<std::int64_t, std::int64_t>;

struct NodeWaiter {
  product::InteractionId run;
  // Moved durably to "queued" for this node by `admit`.
  bool queued = false;
  friend bool operator==(const NodeWaiter&, const NodeWaiter&) = default;
};

struct NodeHolder {
  product::InteractionId run;
  unsigned holds = 1;
  // Passed to an unqueued waiter that has not yet taken it up.
  bool handed_over = false;
  friend bool operator==(const NodeHolder&, const NodeHolder&) = default;
};

// A node that has a holder (a state without one exists only while it is
// being created).
struct NodeState {
  std::map<WaitKey, NodeWaiter> waiters;
  std::optional<NodeHolder> holder;

  bool waits(product::InteractionId run) const;
  void remove_waiter(product::InteractionId run);
  friend bool operator==(const NodeState&, const NodeState&) = default;
};

namespace detail {
struct NodeQueueState;
struct PreparingCounts;
}  // namespace detail

using NodeDispatch = product::ProductResult<std::optional<product::InteractionId>>;

class NodeRunQueue {
 public:
  NodeRunQueue();

  // The arrival rule on a locked state: a free node is taken, the holder
  // holds again, a waiter stays where it is, anyone else waits under `key`.
  static Arrival arrive_locked(NodeState& state, product::InteractionId run, WaitKey key);

  [[nodiscard]] async::Awaitable<Arrival> arrive(NodeRunKey key, product::InteractionId run,
                                                 std::int64_t sequence) const;
  // Under one lock, in list order. Behind a waiter a run queues after the
  // greatest key present (its first component, the second plus one) unless
  // its own key sorts after it already: resumed runs go behind every run
  // that waits, in the order of the list.
  [[nodiscard]] async::Awaitable<std::vector<Arrival>> arrive_all(
      NodeRunKey key, std::vector<std::pair<product::InteractionId, std::int64_t>> runs) const;
  // Takes the node for a run about to start, or makes it wait durably
  // "queued". No arrival (a resume) counts as a nested hold.
  [[nodiscard]] async::Awaitable<product::ProductResult<NodeAdmission>> admit(const product::ProductService& service,
                                                                              NodeRunKey key,
                                                                              product::InteractionId run,
                                                                              std::int64_t sequence,
                                                                              std::optional<Arrival> arrival) const;
  // The run leaves as it arrived; the run to dispatch, if any.
  [[nodiscard]] async::Awaitable<NodeDispatch> depart(const product::ProductService& service, NodeRunKey key,
                                                      product::InteractionId run, Arrival arrival) const;
  // The holder gives up one hold; with its last the node passes on. A
  // failing statement leaves the holder and every waiter as they were.
  [[nodiscard]] async::Awaitable<NodeDispatch> release(const product::ProductService& service, NodeRunKey key,
                                                       product::InteractionId run) const;
  // Waits, holding no lock, until the run's status is no longer active
  // (each look logged and paused with `delay`), then releases.
  [[nodiscard]] async::Awaitable<NodeDispatch> release_settled(const product::ProductService& service, NodeRunKey key,
                                                               product::InteractionId run, RetryDelay& delay) const;

  // The preparations under way per run.
  void begin_preparing(product::InteractionId run) const;
  void end_preparing(product::InteractionId run) const;
  bool is_preparing(product::InteractionId run) const;

  // A copy of the node's state, for tests and benchmarks.
  [[nodiscard]] async::Awaitable<std::optional<NodeState>> view(NodeRunKey key) const;

 private:
  std::shared_ptr<detail::NodeQueueState> nodes_;
  std::shared_ptr<detail::PreparingCounts> preparing_;
};

// A preparation counted from `begin_preparing`; dropping it ends it.
class PreparingHold {
 public:
  PreparingHold(NodeRunQueue queue, product::InteractionId run) noexcept;
  PreparingHold(PreparingHold&&) noexcept;
  PreparingHold& operator=(PreparingHold&&) noexcept;
  PreparingHold(const PreparingHold&) = delete;
  PreparingHold& operator=(const PreparingHold&) = delete;
  ~PreparingHold();

 private:
  std::optional<NodeRunQueue> queue_;
  product::InteractionId run_;
};

// What runs when a preparation is abandoned: its awaiting coroutine was
// destroyed or cancelled before the preparation finished.
using AbandonContinuation = std::function<async::Awaitable<void>()>;

namespace detail {
struct AbandonSpawn;
}

// The guard of `while_preparing` (held_runs.h): it ends the count of one
// preparation when dropped and, unless `finished` was called, spawns the
// continuation detached on the executor it was made on (dropped unrun once
// that executor's context has stopped).
class Preparation {
 public:
  Preparation(NodeRunQueue queue, product::InteractionId run, AbandonContinuation abandon,
              const boost::asio::any_io_executor& executor);
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;
  ~Preparation();

  void finished() noexcept;

 private:
  NodeRunQueue queue_;
  product::InteractionId run_;
  std::unique_ptr<detail::AbandonSpawn> abandon_;
};

}  // namespace vostrek::app_server::runs

namespace std {
template <>
struct hash<vostrek::app_server::runs::NodeRunKey> {
  size_t operator()(const vostrek::app_server::runs::NodeRunKey& key) const noexcept {
    return hash<std::int64_t>{}(key.thread_id) * 31 + hash<std::int64_t>{}(key.node_id);
  }
};
}  // namespace std
