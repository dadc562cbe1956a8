#pragma once
// The process-wide gate of runs: at most 16 runs (interactions being
// prepared or executed) hold a slot at once, and every further run waits
// its turn first in, first out. A waiting run also waits durably: its
// interaction stands "queued" with a `run_capacity_waits` row, so the
// interface shows it queued for capacity and a restart pauses it. A slot
// given back passes straight to the oldest waiter that can still start,
// whose interaction is back in "submitted" in the same step.
//
//   auto admitted = co_await capacity.admit(service, id);
//   // Admitted: run, then drop the HeldSlot; Queued: await its SlotWait.
//
// One FIFO asynchronous mutex guards the slots and is held across the
// database reads and writes of an admission and of a hand-over, so they are
// strictly serialised; no write of the store's road takes it, so nothing
// deadlocks. Copies are cheap and share one state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}

namespace vostrek::app_server::runs {

namespace detail {
struct CapacityState;
struct SlotChannel;
struct HeldSlotRelease;
}  // namespace detail

// The waiting end of a queued run: it learns once whether the slot came.
// Dropping it tells the capacity that the run's task is gone.
class SlotWait {
 public:
  explicit SlotWait(std::shared_ptr<detail::SlotChannel> channel) noexcept;
  SlotWait(SlotWait&&) noexcept = default;
  SlotWait& operator=(SlotWait&&) noexcept;
  SlotWait(const SlotWait&) = delete;
  SlotWait& operator=(const SlotWait&) = delete;
  ~SlotWait();

  // True once the slot was handed to the run (it then holds it with count
  // 1, its interaction "submitted" and its wait row gone); false when it
  // left the queue without one (forgotten by a stop, or dropped by a
  // hand-over that found it could not start). Awaited once.
  [[nodiscard]] async::Awaitable<bool> handed();

 private:
  std::shared_ptr<detail::SlotChannel> channel_;
};

// The outcome of one admission.
struct CapacityAdmission {
  // The run holds a slot now; exactly one later release is owed.
  struct Admitted {};
  // The run waits durably; it starts once `wait` is handed the slot.
  struct Queued {
    SlotWait wait;
  };
  // The run already waits; nothing changed.
  struct AlreadyWaiting {};
  // The run neither holds nor may wait for a slot (a pending stop request,
  // an imported thread, or its status moved elsewhere); nothing changed.
  struct NotAdmissible {};

  std::variant<Admitted, Queued, AlreadyWaiting, NotAdmissible> outcome;
};

// What the slots hold at one moment, for tests and benchmarks.
struct CapacityView {
  std::size_t active = 0;                       // slots in use
  std::vector<product::InteractionId> waiting;  // oldest first
};

class RunCapacity {
 public:
  // The capacity of the server: no slots held, nobody waiting, 16 slots.
  RunCapacity();

  static constexpr std::size_t limit = 16;

  // Takes a slot, raises the count of a run that holds one, or queues the
  // run durably behind the others.
  [[nodiscard]] async::Awaitable<product::ProductResult<CapacityAdmission>> admit(
      const product::ProductService& service, product::InteractionId id) const;
  // Removes the run's waits, so that its SlotWait answers false; nothing is
  // written and held slots stay.
  [[nodiscard]] async::Awaitable<void> forget(product::InteractionId id) const;
  // Gives back one admission of the run and, with its last, hands the slot
  // to the oldest waiter that can start. An error leaves the run holding
  // its slot and every waiter in place. Only the release task calls it.
  [[nodiscard]] async::Awaitable<product::ProductResult<void>> release(const product::ProductService& service,
                                                                       product::InteractionId id) const;
  [[nodiscard]] async::Awaitable<CapacityView> view() const;

 private:
  std::shared_ptr<detail::CapacityState> state_;
};

// Gives back one admission in a detached task that retries, from 100 ms and
// doubling up to 30 s, until the hand-over succeeds; returns at once. With
// `slot_released` nothing is owed and nothing runs.
void release_run_capacity(const product::ProductService& service, const RunCapacity& capacity, bool slot_released,
                          product::InteractionId id, const boost::asio::any_io_executor& executor);

// The guard of one admission, owned by whoever runs the interaction. It
// holds clones of the product service and the capacity, which is all the
// release needs (never the whole server state, so no cycle). Dropping it
// posts the release on its executor; once that executor's context has
// stopped (process teardown) it releases nothing.
class HeldSlot {
 public:
  HeldSlot(const product::ProductService& service, const RunCapacity& capacity, product::InteractionId id,
           const boost::asio::any_io_executor& executor);
  // A guard for a run that was not admitted: dropping it gives nothing back.
  static HeldSlot released(product::InteractionId id);
  HeldSlot(HeldSlot&&) noexcept;
  HeldSlot& operator=(HeldSlot&&) noexcept;
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot();

  product::InteractionId interaction_id() const noexcept { return id_; }
  bool slot_released() const noexcept { return release_ == nullptr; }

 private:
  explicit HeldSlot(product::InteractionId id) noexcept;
  void give_back() noexcept;

  product::InteractionId id_;
  std::unique_ptr<detail::HeldSlotRelease> release_;
};

// The durable half of handing a slot to a waiting run: "queued" with its
// wait row back to "submitted"; the wait row goes either way. True when
// claimed.
[[nodiscard]] async::Awaitable<product::ProductResult<bool>> claim_capacity_run(const product::ProductService& service,
                                                                                product::InteractionId id);

// The record a handler answers while the run waits: the interaction read
// again, or, when that read fails (logged), `interaction` shown as queued
// for capacity.
[[nodiscard]] async::Awaitable<product::Interaction> waiting_acknowledgement(const product::ProductService& service,
                                                                             product::Interaction interaction);

}  // namespace vostrek::app_server::runs
