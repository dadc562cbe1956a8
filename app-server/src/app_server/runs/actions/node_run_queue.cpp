/*
 * Decides which run holds a graph node and which one comes next. A run enters through `arrive` or
 * `admit`, which make it the holder or give it a wait entry; `admit` also moves a waiting run
 * durably to queued. `release` takes away one hold and, with the last, tries the waiters from the
 * lowest key up, claiming a queued one in storage before it becomes the holder. The asynchronous
 * mutex stays locked across those statements, so two callers cannot choose at once. Preparation
 * counts are kept apart, and two guard classes end them from their destructors.
 */
#include "app_server/runs/actions/node_run_queue.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/run_lines.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "support/async/mutex.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::InteractionId;
using product::ProductError;
using product::ProductResult;
using product::RunStatus;

namespace detail {

// Touched only by a holder of `mutex`.
struct NodeQueueState {
  async::AsyncMutex mutex;
  std::unordered_map<NodeRunKey, NodeState> nodes;
};

// The mutex is a blocking one because counts are also ended from destructors, which cannot await.
struct PreparingCounts {
  std::mutex mutex;
  std::unordered_map<std::int64_t, std::size_t> counts;
};

struct AbandonSpawn {
  AbandonContinuation continuation;
  asio::any_io_executor executor;
};

}  // namespace detail

// Compares the stored run and not the key, whose second part may be a number made by `arrive_all`
// instead of the run's id.
bool NodeState::waits(InteractionId run) const {
  for (const auto& [key, waiter] : waiters) {
    if (waiter.run == run) return true;
  }
  return false;
}

void NodeState::remove_waiter(InteractionId run) {
  std::erase_if(waiters, [run](const auto& entry) { return entry.second.run == run; });
}

namespace {

// A queued entry stays, as its run is durably queued and gets the node only when `release` reaches
// that entry.
void queue_remove_unqueued(NodeState& state, InteractionId run) {
  std::erase_if(state.waiters, [run](const auto& entry) { return entry.second.run == run && !entry.second.queued; });
}

}  // namespace

NodeRunQueue::NodeRunQueue()
    : nodes_(std::make_shared<detail::NodeQueueState>()), preparing_(std::make_shared<detail::PreparingCounts>()) {}

Arrival NodeRunQueue::arrive_locked(NodeState& state, InteractionId run, WaitKey key) {
  const bool waiting = state.waits(run);
  if (!state.holder) {
    state.holder = NodeHolder{.run = run, .holds = 1, .handed_over = false};
    return Arrival::holding;
  }
  if (state.holder->run == run) {
    // Each further arrival of the holder needs its own release: after two arrivals `holds` is 2,
    // the first release leaves 1 and the second passes the node on.
    ++state.holder->holds;
    return Arrival::holding;
  }
  if (waiting) return Arrival::already_waiting;
  state.waiters[key] = NodeWaiter{.run = run, .queued = false};
  return Arrival::waiting;
}

asio::awaitable<Arrival> NodeRunQueue::arrive(NodeRunKey key, InteractionId run, std::int64_t sequence) const {
  // The local pointer keeps the mutex and the map alive across suspensions even if this queue
  // object goes; declared before the guard, it also outlives the unlock.
  auto state = nodes_;
  auto guard = co_await state->mutex.lock();
  co_return arrive_locked(state->nodes[key], run, WaitKey{sequence, run.value});
}

asio::awaitable<std::vector<Arrival>> NodeRunQueue::arrive_all(
    NodeRunKey key, std::vector<std::pair<InteractionId, std::int64_t>> runs) const {
  auto state = nodes_;
  auto guard = co_await state->mutex.lock();
  NodeState& node = state->nodes[key];
  std::vector<Arrival> arrivals;
  arrivals.reserve(runs.size());
  for (const auto& [run, sequence] : runs) {
    WaitKey wait{sequence, run.value};
    if (!node.waiters.empty()) {
      // With a greatest key of (7, 12), a resumed run with key (3, 3) waits under (7, 13) and the
      // next, with (5, 5), under (7, 14); a run with (9, 20) keeps its own key. Under their own
      // keys the first two would overtake runs already waiting.
      const WaitKey greatest = node.waiters.rbegin()->first;
      if (!(wait > greatest)) wait = WaitKey{greatest.first, greatest.second + 1};
    }
    arrivals.push_back(arrive_locked(node, run, wait));
  }
  co_return arrivals;
}

asio::awaitable<ProductResult<NodeAdmission>> NodeRunQueue::admit(const product::ProductService& service,
                                                                  NodeRunKey key, InteractionId run,
                                                                  std::int64_t sequence,
                                                                  std::optional<Arrival> arrival) const {
  auto state = nodes_;
  auto guard = co_await state->mutex.lock();
  NodeState& node = state->nodes[key];
  if (!node.holder) {
    node.remove_waiter(run);
    node.holder = NodeHolder{.run = run, .holds = 1, .handed_over = false};
    co_return NodeAdmission::proceed;
  }
  if (node.holder->run == run) {
    // `arrive` has already counted this hold; counting it again would leave one that no release
    // gives back.
    if (arrival == Arrival::holding) co_return NodeAdmission::proceed;
    // `release` handed the node over with one hold meant for this arrival. Clearing the flag marks
    // it as taken up, so a later `depart` no longer gives it away.
    if (arrival == Arrival::waiting && node.holder->handed_over) {
      node.holder->handed_over = false;
    } else {
      ++node.holder->holds;
    }
    co_return NodeAdmission::proceed;
  }
  // Remembers whether the entry is new, so that an error takes back only what this call added and
  // leaves an earlier arrival's entry for a retry.
  bool added = false;
  if (!node.waits(run)) {
    node.waiters[WaitKey{sequence, run.value}] = NodeWaiter{.run = run, .queued = false};
    added = true;
  }
  // The statement and the read run with the lock held, so the choice and
  // the durable move are one step for every node.
  auto moved = co_await storage::sqlite::node_runs::queue_for_node(service.store(), run);
  bool queued = false;
  if (!moved) {
    if (added) node.remove_waiter(run);
    co_return std::unexpected(ProductError::from(std::move(moved.error())));
  }
  if (*moved) {
    queued = true;
  } else {
    // The run may already stand queued from an earlier call, so its present status decides between
    // queued and withdrawn.
    auto read = co_await product::get_interaction(service, run);
    if (!read) {
      if (added) node.remove_waiter(run);
      co_return std::unexpected(std::move(read.error()));
    }
    queued = read->completion_status == RunStatus::queued;
  }
  if (queued) {
    for (auto& [wait, waiter] : node.waiters) {
      if (waiter.run == run) waiter.queued = true;
    }
    co_return NodeAdmission::queued;
  }
  queue_remove_unqueued(node, run);
  co_return NodeAdmission::withdrawn;
}

asio::awaitable<NodeDispatch> NodeRunQueue::release(const product::ProductService& service, NodeRunKey key,
                                                    InteractionId run) const {
  auto state = nodes_;
  auto guard = co_await state->mutex.lock();
  auto found = state->nodes.find(key);
  if (found == state->nodes.end() || !found->second.holder || found->second.holder->run != run) {
    co_return std::nullopt;
  }
  NodeState& node = found->second;
  if (node.holder->holds >= 2) {
    --node.holder->holds;
    co_return std::nullopt;
  }
  // The keys are copied first because the loop erases entries as it goes.
  std::vector<WaitKey> keys;
  keys.reserve(node.waiters.size());
  for (const auto& [wait, waiter] : node.waiters) keys.push_back(wait);
  for (const WaitKey& wait : keys) {
    const NodeWaiter waiter = node.waiters.at(wait);
    if (!waiter.queued) {
      node.waiters.erase(wait);
      // No run is named for dispatch here: an unqueued waiter takes the node up through its own
      // `admit`, and the flag records that this is still to come.
      node.holder = NodeHolder{.run = waiter.run, .holds = 1, .handed_over = true};
      co_return std::nullopt;
    }
    auto claimed = co_await storage::sqlite::node_runs::claim_node_run(service.store(), waiter.run);
    // Nothing changed yet: a retry makes the same choice.
    if (!claimed) co_return std::unexpected(ProductError::from(std::move(claimed.error())));
    // The entry goes whether or not the claim succeeded; when it answers false, the run is skipped
    // and the next key is tried.
    node.waiters.erase(wait);
    if (*claimed) {
      node.holder = NodeHolder{.run = waiter.run, .holds = 1, .handed_over = false};
      co_return waiter.run;
    }
  }
  // No waiter is left to take the node. Dropping the state makes it free, and the next arrival
  // creates it anew.
  state->nodes.erase(found);
  co_return std::nullopt;
}

asio::awaitable<NodeDispatch> NodeRunQueue::depart(const product::ProductService& service, NodeRunKey key,
                                                   InteractionId run, Arrival arrival) const {
  auto state = nodes_;
  bool cleared_hand_over = false;
  {
    auto guard = co_await state->mutex.lock();
    auto found = state->nodes.find(key);
    if (found == state->nodes.end()) co_return std::nullopt;
    NodeState& node = found->second;
    if (arrival == Arrival::already_waiting) co_return std::nullopt;
    if (arrival == Arrival::waiting) {
      if (!node.holder || node.holder->run != run) {
        queue_remove_unqueued(node, run);
        co_return std::nullopt;
      }
      if (!node.holder->handed_over) co_return std::nullopt;
      node.holder->handed_over = false;
      cleared_hand_over = true;
    }
  }
  // The guard's scope has ended by now, as `release` takes the same mutex.
  auto released = co_await release(service, key, run);
  // With the flag still cleared, a retried `depart` would return early and the node would stay
  // held. The holder is checked again because the lock was free in between.
  if (!released && cleared_hand_over) {
    auto guard = co_await state->mutex.lock();
    auto found = state->nodes.find(key);
    if (found != state->nodes.end() && found->second.holder && found->second.holder->run == run) {
      found->second.holder->handed_over = true;
    }
  }
  co_return released;
}

asio::awaitable<NodeDispatch> NodeRunQueue::release_settled(const product::ProductService& service, NodeRunKey key,
                                                            InteractionId run, RetryDelay& delay) const {
  for (;;) {
    auto read = co_await product::get_interaction(service, run);
    if (!read) {
      write_line("could not read whether run " + run.to_string() + " settled: " + read.error().display());
      co_await delay.sleep_and_grow();
      continue;
    }
    const RunStatus status = read->completion_status;
    if (status == RunStatus::queued || status == RunStatus::running || status == RunStatus::submitted ||
        status == RunStatus::waiting_for_approval) {
      write_line("run " + run.to_string() + " ended its execution while still " +
                 std::string(product::run_status_text(status)) + "; its node stays held");
      co_await delay.sleep_and_grow();
      continue;
    }
    co_return co_await release(service, key, run);
  }
}

void NodeRunQueue::begin_preparing(InteractionId run) const {
  const std::lock_guard lock(preparing_->mutex);
  ++preparing_->counts[run.value];
}

void NodeRunQueue::end_preparing(InteractionId run) const {
  const std::lock_guard lock(preparing_->mutex);
  auto found = preparing_->counts.find(run.value);
  if (found == preparing_->counts.end()) return;
  // Two begins and one end leave 1, so `is_preparing` stays true until the last preparation ends;
  // erasing at zero lets it test for presence alone.
  if (--found->second == 0) preparing_->counts.erase(found);
}

bool NodeRunQueue::is_preparing(InteractionId run) const {
  const std::lock_guard lock(preparing_->mutex);
  return preparing_->counts.contains(run.value);
}

asio::awaitable<std::optional<NodeState>> NodeRunQueue::view(NodeRunKey key) const {
  auto state = nodes_;
  auto guard = co_await state->mutex.lock();
  auto found = state->nodes.find(key);
  if (found == state->nodes.end()) co_return std::nullopt;
  co_return found->second;
}

// Does not raise the count: `begin_preparing` must have been called for the run, since the
// destructor ends one. The same holds for `Preparation`.
PreparingHold::PreparingHold(NodeRunQueue queue, InteractionId run) noexcept : queue_(std::move(queue)), run_(run) {}

PreparingHold::PreparingHold(PreparingHold&& other) noexcept : queue_(std::move(other.queue_)), run_(other.run_) {
  // A moved-from optional stays engaged, here with an emptied queue, so without the reset the
  // source's destructor would call `end_preparing` through a null pointer.
  other.queue_.reset();
}

PreparingHold& PreparingHold::operator=(PreparingHold&& other) noexcept {
  if (this != &other) {
    // The count held so far is ended before it is replaced, or it would never be given back.
    if (queue_) queue_->end_preparing(run_);
    queue_ = std::move(other.queue_);
    run_ = other.run_;
    other.queue_.reset();
  }
  return *this;
}

PreparingHold::~PreparingHold() {
  if (queue_) queue_->end_preparing(run_);
}

namespace {

bool queue_context_stopped(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->context().stopped();
  return false;
}

}  // namespace

Preparation::Preparation(NodeRunQueue queue, InteractionId run, AbandonContinuation abandon,
                         const asio::any_io_executor& executor)
    : queue_(std::move(queue)),
      run_(run),
      abandon_(std::make_unique<detail::AbandonSpawn>(
          detail::AbandonSpawn{.continuation = std::move(abandon), .executor = executor})) {}

void Preparation::finished() noexcept { abandon_.reset(); }

Preparation::~Preparation() {
  // Ended before the spawn, so that a continuation asking `is_preparing` does not find the very
  // preparation it follows up.
  queue_.end_preparing(run_);
  if (!abandon_ || !abandon_->continuation) return;
  if (queue_context_stopped(abandon_->executor)) return;
  try {
    // The coroutine can outlive the function object, which goes with this guard, so it must not
    // rely on the function's own captures.
    asio::co_spawn(abandon_->executor, abandon_->continuation(), asio::detached);
  } catch (...) {
    // A context being torn down refuses new work; the run is then lost
    // with the process, as every background task is.
  }
}

}  // namespace vostrek::app_server::runs
