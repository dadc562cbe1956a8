/*
 * Limits how many runs hold a slot at once and keeps the rest in an oldest-first queue, backed by
 * a durable wait in the store. An admission either counts the run in or appends a waiter, whose
 * SlotWait resolves when a release passes a slot on. HeldSlot ties a slot to an object's life and
 * starts a retrying release when that life ends. The shared CapacityState is guarded by one mutex
 * that stays held across the store calls, so admissions and releases run strictly one after
 * another.
 */
#include "app_server/runs/run_capacity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/run_lines.h"
#include "app_server/storage/sqlite/runs/run_capacity_waits.h"
#include "support/async/mutex.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::InteractionId;
using product::ProductError;
using product::ProductResult;
using product::RunStatus;

namespace detail {

// The one-shot link between the capacity and a waiting run's task: a send
// hands the slot over, a close tells the task to give up. The receiver's
// end marks itself gone when its task drops it.
struct SlotChannel {
  // The buffer of one lets a send succeed before the waiting task has begun to receive; the slot
  // then lies ready for it.
  explicit SlotChannel(const asio::any_io_executor& executor) : channel(executor, 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Needed because a buffered send would succeed even with nobody left to read it, and the slot
  // would be lost.
  std::atomic<bool> receiver_gone{false};

  bool send() {
    if (receiver_gone.load(std::memory_order_acquire)) return false;
    return channel.try_send(boost::system::error_code{});
  }
  void close() { channel.close(); }
};

struct Waiter {
  InteractionId id;
  std::shared_ptr<SlotChannel> channel;
};

// Touched only by a holder of `mutex`.
struct CapacityState {
  async::AsyncMutex mutex;
  // The limit is compared with the size of this map, not with the counts: a run admitted twice has
  // the count 2 but takes one slot.
  std::map<InteractionId, unsigned> active;  // each run's admissions not yet given back
  std::deque<Waiter> waiting;                // oldest first
};

// Holds its own copies, so a release can be started without the objects the slot was made from.
struct HeldSlotRelease {
  product::ProductService service;
  RunCapacity capacity;
  asio::any_io_executor executor;
};

}  // namespace detail

namespace {

// A stop that ended in a recorded error no longer counts as pending, so such a run may still take
// a slot.
bool pending_stop(const product::Interaction& interaction) {
  return interaction.stop_requested && !interaction.stop_error;
}

bool waiting_for_capacity(const product::Interaction& interaction) {
  return interaction.completion_status == RunStatus::queued && interaction.capacity_wait;
}

CapacityAdmission admitted() { return {CapacityAdmission::Admitted{}}; }
CapacityAdmission not_admissible() { return {CapacityAdmission::NotAdmissible{}}; }

// The caller must hold the state's mutex. The queue and the returned SlotWait share the channel,
// so either side may let go first.
asio::awaitable<CapacityAdmission> append_waiter(detail::CapacityState& state, InteractionId id) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<detail::SlotChannel>(executor);
  state.waiting.push_back(detail::Waiter{id, channel});
  co_return CapacityAdmission{CapacityAdmission::Queued{SlotWait(std::move(channel))}};
}

// Step 3 of an admission: a free slot and nobody ahead.
asio::awaitable<ProductResult<CapacityAdmission>> admit_free(detail::CapacityState& state,
                                                             const product::ProductService& service, InteractionId id) {
  auto read = co_await product::get_interaction(service, id);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (pending_stop(*read)) co_return not_admissible();
  if (waiting_for_capacity(*read)) {
    // A durable wait without a waiter in memory takes the slot back.
    auto claimed = co_await claim_capacity_run(service, id);
    // The claim found no wait to take, although the read above still showed one, so the run is not
    // started.
    if (claimed && !*claimed) co_return not_admissible();
    // A claim can report an error after it took effect, so the run is read again. The status
    // submitted shows that the claim went through and the admission goes on; any other status
    // returns the claim's error.
    if (!claimed) {
      auto again = co_await product::get_interaction(service, id);
      if (!again) co_return std::unexpected(std::move(again.error()));
      if (again->completion_status != RunStatus::submitted) co_return std::unexpected(std::move(claimed.error()));
      if (pending_stop(*again)) co_return not_admissible();
    }
  }
  // The slot is taken in memory only after every store step has passed, so an early return leaves
  // the map as it was.
  state.active[id] = 1;
  co_return admitted();
}

// Step 4 of an admission: the durable wait.
asio::awaitable<ProductResult<CapacityAdmission>> admit_waiting(detail::CapacityState& state,
                                                                const product::ProductService& service,
                                                                InteractionId id) {
  auto queued = co_await storage::sqlite::run_capacity_waits::queue_for_capacity(service.store(), id);
  if (!queued) co_return std::unexpected(ProductError::from(std::move(queued.error())));
  // False may mean that the run already has a durable wait, with no waiter in memory. It then
  // joins the queue like a new one; a run in any other state is turned away.
  if (!*queued) {
    auto read = co_await product::get_interaction(service, id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!waiting_for_capacity(*read)) co_return not_admissible();
  }
  co_return co_await append_waiter(state, id);
}

// Whether the front waiter, not claimed by this hand-over, may still take
// the slot: its wait was claimed already and it has no pending stop. A
// waiter whose interaction is gone cannot start; failing the release for it
// would strand every waiter behind it.
asio::awaitable<ProductResult<bool>> still_startable(const product::ProductService& service, InteractionId id) {
  auto read = co_await product::get_interaction(service, id);
  if (!read) {
    if (read.error().kind() == ProductError::Kind::not_found) co_return false;
    co_return std::unexpected(std::move(read.error()));
  }
  co_return read->completion_status == RunStatus::submitted && !pending_stop(*read);
}

// The arguments are copies owned by this coroutine, since it may outlive its caller. Trying again
// is sound because release drops the run's own entry only when it succeeds.
asio::awaitable<void> release_task(product::ProductService service, RunCapacity capacity, InteractionId id) {
  RetryDelay delay;
  for (;;) {
    auto released = co_await capacity.release(service, id);
    if (released) co_return;
    write_line("run capacity could not pass run " + id.to_string() + "'s slot on; retrying in " + delay.text() + ": " +
               released.error().display());
    co_await delay.sleep_and_grow();
  }
}

bool context_stopped(const asio::any_io_executor& executor) {
  // target gives null for any other kind of executor, which then counts as still running.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->context().stopped();
  return false;
}

}  // namespace

SlotWait::SlotWait(std::shared_ptr<detail::SlotChannel> channel) noexcept : channel_(std::move(channel)) {}

SlotWait& SlotWait::operator=(SlotWait&& other) noexcept {
  if (this != &other) {
    // The wait being replaced is marked as left, so a release skips it instead of handing it a
    // slot.
    if (channel_) channel_->receiver_gone.store(true, std::memory_order_release);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// A moved-from SlotWait has no channel and so marks nothing; only the last owner's end tells the
// capacity that the task has gone.
SlotWait::~SlotWait() {
  if (channel_) channel_->receiver_gone.store(true, std::memory_order_release);
}

asio::awaitable<bool> SlotWait::handed() {
  if (!channel_) co_return false;
  // as_tuple delivers the error as a value instead of throwing, so a closed channel simply reads
  // as false: no slot will come.
  auto [error] = co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

RunCapacity::RunCapacity() : state_(std::make_shared<detail::CapacityState>()) {}

asio::awaitable<ProductResult<CapacityAdmission>> RunCapacity::admit(const product::ProductService& service,
                                                                     InteractionId id) const {
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  // A run that already holds a slot only raises its count, whatever the limit, and must be
  // released once for each admission.
  if (auto held = state->active.find(id); held != state->active.end()) {
    ++held->second;
    co_return admitted();
  }
  const bool waits = std::any_of(state->waiting.begin(), state->waiting.end(),
                                 [id](const detail::Waiter& waiter) { return waiter.id == id; });
  if (waits) co_return CapacityAdmission{CapacityAdmission::AlreadyWaiting{}};
  // A free slot is not enough: with someone already queued, a newcomer lines up behind, so nobody
  // is overtaken. The inner co_await keeps the guard alive until the nested step is done.
  if (state->active.size() < limit && state->waiting.empty()) co_return co_await admit_free(*state, service, id);
  co_return co_await admit_waiting(*state, service, id);
}

asio::awaitable<void> RunCapacity::forget(InteractionId id) const {
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  std::erase_if(state->waiting, [id](const detail::Waiter& waiter) {
    if (waiter.id != id) return false;
    // Closing wakes the task with false. Only the waiter in memory goes; the durable wait in the
    // store is not touched here.
    waiter.channel->close();
    return true;
  });
}

// Gives back one admission, and on the last one passes the slot to the oldest waiter that can
// still start. A run that holds nothing is a success, so a second release does no harm.
asio::awaitable<ProductResult<void>> RunCapacity::release(const product::ProductService& service,
                                                          InteractionId id) const {
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  auto held = state->active.find(id);
  if (held == state->active.end()) co_return ProductResult<void>{};
  if (held->second >= 2) {
    --held->second;
    co_return ProductResult<void>{};
  }
  while (!state->waiting.empty()) {
    detail::Waiter& front = state->waiting.front();
    if (front.channel->receiver_gone.load(std::memory_order_acquire)) {
      write_line("run " + front.id.to_string() + " left the wait for capacity before it could start");
      state->waiting.pop_front();
      continue;
    }
    const InteractionId waiter = front.id;
    // The claim comes before the waiter leaves the queue. If it or the check below fails, the
    // waiter keeps its place at the front and the releasing run keeps its slot, ready for the next
    // try.
    auto claimed = co_await claim_capacity_run(service, waiter);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    bool hand = *claimed;
    // An earlier try may have claimed this waiter and then failed, so a refused claim alone does
    // not rule it out.
    if (!hand) {
      auto startable = co_await still_startable(service, waiter);
      if (!startable) co_return std::unexpected(std::move(startable.error()));
      hand = *startable;
    }
    auto channel = std::move(state->waiting.front().channel);
    state->waiting.pop_front();
    if (!hand) {
      channel->close();
      continue;
    }
    // The task can drop its end while the claim is under way; the slot then goes to the next in
    // line.
    if (!channel->send()) {
      write_line("run " + waiter.to_string() + " left the wait for capacity as it was given a slot");
      continue;
    }
    // One entry leaves and one enters with no suspension between, so the number of active runs
    // stays the same and no newcomer can slip into the gap.
    state->active.erase(id);
    state->active[waiter] = 1;
    co_return ProductResult<void>{};
  }
  // Nobody is left to take the slot, so it becomes free for the next admission.
  state->active.erase(id);
  co_return ProductResult<void>{};
}

asio::awaitable<CapacityView> RunCapacity::view() const {
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  CapacityView out{.active = state->active.size()};
  for (const auto& waiter : state->waiting) out.waiting.push_back(waiter.id);
  co_return out;
}

void release_run_capacity(const product::ProductService& service, const RunCapacity& capacity, bool slot_released,
                          InteractionId id, const asio::any_io_executor& executor) {
  if (slot_released) return;
  // The service and the capacity are copied into the task, so the caller's references may end at
  // once. Nobody waits for the result; the task itself retries.
  asio::co_spawn(executor, release_task(service, capacity, id), asio::detached);
}

HeldSlot::HeldSlot(const product::ProductService& service, const RunCapacity& capacity, InteractionId id,
                   const asio::any_io_executor& executor)
    : id_(id),
      release_(std::make_unique<detail::HeldSlotRelease>(detail::HeldSlotRelease{service, capacity, executor})) {}

// With no release_ set, give_back does nothing for this object.
HeldSlot::HeldSlot(InteractionId id) noexcept : id_(id) {}

HeldSlot HeldSlot::released(InteractionId id) { return HeldSlot(id); }

HeldSlot::HeldSlot(HeldSlot&& other) noexcept = default;

HeldSlot& HeldSlot::operator=(HeldSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far must be given back under its old id, before that id is overwritten.
    give_back();
    id_ = other.id_;
    release_ = std::move(other.release_);
  }
  return *this;
}

HeldSlot::~HeldSlot() { give_back(); }

void HeldSlot::give_back() noexcept {
  // Moving the pointer out first makes a second call find nothing, so one slot is not released
  // twice. On a stopped context a spawned task would not run, so none is started.
  auto release = std::move(release_);
  if (!release || context_stopped(release->executor)) return;
  release_run_capacity(release->service, release->capacity, false, id_, release->executor);
}

asio::awaitable<ProductResult<bool>> claim_capacity_run(const product::ProductService& service, InteractionId id) {
  auto claimed = co_await storage::sqlite::run_capacity_waits::claim_capacity_run(service.store(), id);
  co_return product::product_result(std::move(claimed));
}

asio::awaitable<product::Interaction> waiting_acknowledgement(const product::ProductService& service,
                                                              product::Interaction interaction) {
  auto read = co_await product::get_interaction(service, interaction.id);
  if (read) co_return std::move(*read);
  write_line("run " + interaction.id.to_string() +
             " waits for capacity, but could not be reread: " + read.error().display());
  // The failed reread is logged and not returned. The caller's copy may predate the wait, so the
  // two fields that describe it are set by hand.
  interaction.completion_status = RunStatus::queued;
  interaction.capacity_wait = true;
  co_return interaction;
}

}  // namespace vostrek::app_server::runs
