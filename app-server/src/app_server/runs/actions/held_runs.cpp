/*
 * Takes an action run that already occupies its node through the claim, the run capacity, the
 * preparation and the execution, and gives the node back when the run ends or cannot start.
 * start_held_action_interaction claims the run and asks for a slot, continue_held_admission
 * chooses the road by the answer, and run_held_action_interaction prepares the run and hands it to
 * a detached supervisor. Retries and waits for a slot are detached tasks too, so the caller gets
 * an interaction without waiting for the run. What a run holds goes back in a fixed order: the
 * preparing hold, then the slot, then the node.
 */
#include "app_server/runs/actions/held_runs.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/actions/node_dispatch.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/interaction_execution.h"
#include "app_server/runs/interaction_preparation.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/settlement.h"
#include "app_server/runs/stops.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "support/async/co_try.h"
#include "support/async/first_of.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::Interaction;
using product::InteractionId;
using product::Thread;

namespace {

// How long the answer of a started run waits for its re-read.
constexpr std::chrono::seconds held_answer_read_limit{5};

// Takes references into the caller's frame, so it must be awaited there and not spawned as a task
// that could outlive it.
asio::awaitable<void> held_record_failure(const RunStart& start, const Thread& thread, const Interaction& interaction,
                                          const RunError& error) {
  auto recording = record_background_failure(*start.road.product, thread, interaction, error.answer().message);
  co_await std::move(recording);
}

asio::awaitable<RunResult<Interaction>> held_read_back(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(read, product::get_interaction(*start.road.product, id), RunError::from);
  co_return std::move(*read);
}

// Takes its arguments by value, so the coroutine's frame keeps them alive by itself.
asio::awaitable<void> held_release_after(RunStart start, NodeRunKey key, InteractionId run, bool settled_check) {
  const auto executor = co_await asio::this_coro::executor;
  release_node_run(start, executor, key, run, settled_check);
}

// The background admission after a failed one.
asio::awaitable<void> held_admit_in_background(RunStart start, Thread thread, Interaction interaction,
                                               PreparingHold hold, NodeRunKey key, bool already_claimed) {
  auto admitting = admit_until_admitted(start, interaction.id);
  CapacityAdmission admission = co_await std::move(admitting);
  // The arguments are moved only now, because the admission loop above still reads start by
  // reference.
  auto continuing = continue_held_admission(std::move(start), std::move(thread), std::move(interaction),
                                            std::move(admission), std::move(hold), key, already_claimed);
  auto continued = co_await std::move(continuing);
  (void)continued;
}

// A run queued for capacity, carried on once its slot comes; gone from the
// wait unstarted, it gives its node back.
asio::awaitable<void> held_wait_for_slot(RunStart start, Thread thread, Interaction interaction, SlotWait wait,
                                         PreparingHold hold, NodeRunKey key) {
  auto handing = wait.handed();
  const bool handed = co_await std::move(handing);
  if (!handed) {
    { const PreparingHold dropped = std::move(hold); }
    // The braces above end the hold before the node is released; left in the parameter, it would
    // last as long as the coroutine's frame.
    auto releasing = held_release_after(start, key, interaction.id, true);
    co_await std::move(releasing);
    co_return;
  }
  // The run goes on as already claimed (true) and with its slot not yet released (false), so the
  // callee takes ownership of the slot.
  auto running = run_held_action_interaction(std::move(start), std::move(thread), std::move(interaction),
                                             std::move(hold), key, true, false);
  auto ran = co_await std::move(running);
  (void)ran;
}

// The shared pointer in the frame keeps the execution service alive until the execution returns,
// whatever becomes of the RunStart it came from.
asio::awaitable<void> held_execute(std::shared_ptr<const InteractionExecutionService> execution, Thread thread,
                                   Interaction interaction, runtime::PreparedInteraction prepared) {
  auto executing =
      execute_prepared_interaction(*execution, std::move(thread), std::move(interaction), std::move(prepared));
  co_await std::move(executing);
}

// Owns the slot: the execution in a task of its own, awaited however it
// ends; only then the slot, and then the node, go back.
asio::awaitable<void> held_supervise(RunStart start, Thread thread, Interaction interaction,
                                     runtime::PreparedInteraction prepared, HeldSlot slot, NodeRunKey key,
                                     InteractionId run) {
  const auto executor = co_await asio::this_coro::executor;
  if (start.execution) {
    auto executing = asio::co_spawn(
        executor, held_execute(start.execution, std::move(thread), std::move(interaction), std::move(prepared)),
        asio::use_awaitable);
    try {
      // An exception of the spawned task is rethrown at this await. It must not leave this
      // function, or the node release below would be skipped.
      co_await std::move(executing);
    } catch (...) {
      // The execution's own fault; run control settles the run.
    }
  }
  { const HeldSlot released = std::move(slot); }
  release_node_run(start, executor, key, run, true);
}

// The outer optional is empty on a time-out; the inner result can still carry a read error, so a
// caller has to test both.
asio::awaitable<std::optional<product::ProductResult<Interaction>>> held_read_within(const RunStart& start,
                                                                                     InteractionId id) {
  auto reading = product::get_interaction(*start.road.product, id);
  // The limit is a parameter and not a capture: a parameter is copied into the coroutine's frame,
  // while a capture would live in the temporary lambda, which is gone before the awaitable first
  // runs.
  auto expiry = [](std::chrono::seconds limit) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
  }(held_answer_read_limit);
  auto racing = async::first_of(std::move(reading), std::move(expiry));
  auto first = co_await std::move(racing);
  // The index follows the argument order above: 0 is the read, 1 the expiry.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

// Returns with an admission and never with an error: a failed attempt is logged and repeated
// without a limit on the number of tries. The start is held by reference and must outlive the
// loop.
asio::awaitable<CapacityAdmission> admit_until_admitted(const RunStart& start, InteractionId run) {
  // Declared outside the loop, so the delay keeps growing from one failure to the next.
  RetryDelay delay;
  for (;;) {
    auto admitting = start.capacity->admit(*start.road.product, run);
    auto admitted = co_await std::move(admitting);
    if (admitted) co_return std::move(*admitted);
    write_line("run " + run.to_string() + " could not be admitted to the run capacity; retrying in " + delay.text() +
               ": " + admitted.error().display());
    co_await delay.sleep_and_grow();
  }
}

// A failed claim is answered with its error, but a failed admission is not: the run stays claimed
// and the retry goes on in the background.
asio::awaitable<RunResult<Interaction>> start_held_action_interaction(RunStart start, Thread thread,
                                                                      Interaction interaction, NodeRunKey key,
                                                                      bool already_claimed) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& queue = *start.node_queue;
  // Marked before the claim's await, so the run already counts as preparing when other work gets
  // its turn.
  queue.begin_preparing(interaction.id);
  PreparingHold hold(queue, interaction.id);
  if (!already_claimed) {
    auto claiming =
        storage::sqlite::interaction_moves::claim_interaction_preparing(start.road.product->store(), interaction.id);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      RunError error = RunError::from(std::move(claimed.error()));
      { const PreparingHold dropped = std::move(hold); }
      // The failure is recorded before the node is released, since that release asks for the
      // settled check.
      auto recording = held_record_failure(start, thread, interaction, error);
      co_await std::move(recording);
      release_node_run(start, executor, key, interaction.id, true);
      co_return std::unexpected(std::move(error));
    }
    // A claim can succeed and still yield false. That is no error here; the value travels on to
    // the preparation.
    already_claimed = *claimed;
  }
  auto admitting = start.capacity->admit(*start.road.product, interaction.id);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    write_line("run " + interaction.id.to_string() +
               " could not be admitted to the run capacity; retrying in the background: " + admitted.error().display());
    // The task gets copies, as this frame still needs the start and the id for the read below. The
    // hold is moved, so the run stays marked as preparing while the retries last.
    asio::co_spawn(executor,
                   held_admit_in_background(start, thread, interaction, std::move(hold), key, already_claimed),
                   asio::detached);
    auto reading = held_read_back(start, interaction.id);
    co_return co_await std::move(reading);
  }
  auto continuing = continue_held_admission(std::move(start), std::move(thread), std::move(interaction),
                                            std::move(*admitted), std::move(hold), key, already_claimed);
  co_return co_await std::move(continuing);
}

asio::awaitable<RunResult<Interaction>> continue_held_admission(RunStart start, Thread thread, Interaction interaction,
                                                                CapacityAdmission admission, PreparingHold hold,
                                                                NodeRunKey key, bool already_claimed) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& service = *start.road.product;
  // The wait and the hold pass to the detached task, which from here on is responsible for the
  // node; the caller is only told that the run waits.
  if (auto* queued = std::get_if<CapacityAdmission::Queued>(&admission.outcome)) {
    asio::co_spawn(executor,
                   held_wait_for_slot(start, thread, interaction, std::move(queued->wait), std::move(hold), key),
                   asio::detached);
    auto acknowledging = waiting_acknowledgement(service, std::move(interaction));
    co_return co_await std::move(acknowledging);
  }
  if (std::holds_alternative<CapacityAdmission::AlreadyWaiting>(admission.outcome)) {
    { const PreparingHold dropped = std::move(hold); }
    // No settled check here: the run is still waiting for capacity, so it is not settled, yet this
    // attempt must give up the node.
    release_node_run(start, executor, key, interaction.id, false);
    auto acknowledging = waiting_acknowledgement(service, std::move(interaction));
    co_return co_await std::move(acknowledging);
  }
  // A run that is not admissible still goes through the preparation, but without a slot to give
  // back: NotAdmissible gives true and so HeldSlot::released, an admitted run gives false and a
  // slot that is owned.
  const bool slot_released = std::holds_alternative<CapacityAdmission::NotAdmissible>(admission.outcome);
  auto running = run_held_action_interaction(std::move(start), std::move(thread), std::move(interaction),
                                             std::move(hold), key, already_claimed, slot_released);
  co_return co_await std::move(running);
}

// Three results are possible: an error, an empty optional when there is nothing to execute, and a
// prepared run.
asio::awaitable<RunResult<std::optional<runtime::PreparedInteraction>>> prepare_held_run(
    const RunStart& start, const Thread& thread, const Interaction& interaction, NodeRunKey key, PreparingHold hold,
    bool already_claimed) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& queue = *start.node_queue;
  // Begun anew before the earlier hold is dropped, so there is no gap in which the run would not
  // count as preparing.
  queue.begin_preparing(interaction.id);
  // Captures copies, because the continuation may be needed after this coroutine's frame is gone.
  AbandonContinuation abandon = [start, key, run = interaction.id]() {
    return settle_abandoned_node_preparation(start, key, run);
  };
  Preparation preparation(queue, interaction.id, std::move(abandon), executor);
  { const PreparingHold dropped = std::move(hold); }
  auto preparing = prepare_and_claim_interaction(start.road, thread, interaction, already_claimed, false);
  auto prepared = co_await std::move(preparing);
  // Reached for an error result as well; only an exception or the destruction of the frame passes
  // it by and leaves the preparation unfinished.
  preparation.finished();
  co_return prepared;
}

asio::awaitable<RunResult<Interaction>> run_held_action_interaction(RunStart start, Thread thread,
                                                                    Interaction interaction, PreparingHold hold,
                                                                    NodeRunKey key, bool already_claimed,
                                                                    bool slot_released) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& service = *start.road.product;
  // Optional, so that the failure paths can give the slot back with reset() ahead of the node. It
  // is filled before the preparation, so an exception there gives it back too.
  std::optional<HeldSlot> slot;
  if (slot_released) {
    slot.emplace(HeldSlot::released(interaction.id));
  } else {
    slot.emplace(service, *start.capacity, interaction.id, executor);
  }
  auto preparing = prepare_held_run(start, thread, interaction, key, std::move(hold), already_claimed);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    // The preparation may have failed because of a stop. If a stop is taken up here, the run is
    // settled by it and the failure is not recorded over it.
    auto settling = settle_unstarted_stop(start, thread.id, interaction.id);
    const bool stop_taken_up = co_await std::move(settling);
    if (!stop_taken_up) {
      auto recording = held_record_failure(start, thread, interaction, prepared.error());
      co_await std::move(recording);
    }
    slot.reset();
    release_node_run(start, executor, key, interaction.id, true);
    co_return std::unexpected(std::move(prepared.error()));
  }
  if (!*prepared) {
    // Nothing to start and no error: a pending stop is settled, slot and node go back, and the
    // caller gets the run as it is stored now.
    auto settling = settle_unstarted_stop(start, thread.id, interaction.id);
    co_await std::move(settling);
    slot.reset();
    release_node_run(start, executor, key, interaction.id, true);
    auto reading = held_read_back(start, interaction.id);
    co_return co_await std::move(reading);
  }
  // The fallback answer is built before the prepared run is moved away below, as it needs the node
  // id from it.
  Interaction answer = interaction;
  answer.completion_status = product::RunStatus::running;
  answer.graph_node_id = (*prepared)->graph_node_id.value();
  answer.capacity_wait = false;
  // From here the supervisor owns the slot and the release of the node, so nothing below may give
  // back either.
  asio::co_spawn(
      executor,
      held_supervise(start, thread, interaction, std::move(**prepared), std::move(*slot), key, interaction.id),
      asio::detached);
  auto reading = held_read_within(start, interaction.id);
  auto read = co_await std::move(reading);
  // The run has started, so a failed read must not turn into an error. A read that takes six
  // seconds, for example, passes the five-second limit, is logged as timed_out, and the caller
  // gets the fallback marked running.
  if (read && *read) co_return std::move(**read);
  write_line("started invocation interaction response unavailable: interaction=" + interaction.id.to_string() +
             " reason=" + (read ? "unavailable" : "timed_out"));
  co_return answer;
}

}  // namespace vostrek::app_server::runs
