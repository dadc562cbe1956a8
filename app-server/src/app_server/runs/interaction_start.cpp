/*
 * Takes one interaction through claim, capacity admission, preparation and activation, and leaves
 * its execution running in a detached task. Control enters at start_interaction, which runs
 * admit_and_start_interaction in a task of its own; the admission outcome then decides between an
 * acknowledgement, a waiter, a stopped run and start_admitted_interaction. The slot held for a run
 * passes from start_admitted_interaction to start_supervise, so failed starts give it back
 * themselves and successful ones leave that to the supervisor. Both detached paths, the waiter and
 * the supervisor, own copies of what they need, because the request that began them may have been
 * answered long before.
 */
#include "app_server/runs/interaction_start.h"

#include <exception>
#include <optional>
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
#include "app_server/product/interactions/interaction_sends.h"
#include "app_server/product/service.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/interaction_execution.h"
#include "app_server/runs/interaction_preparation.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/settlement.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "support/async/co_try.h"
#include "support/async/spawn_awaited.h"

namespace vostrek::app_server::runs {

namespace {

namespace asio = boost::asio;
using product::Interaction;
using product::InteractionId;
using product::ProductError;
using product::Thread;

// The text callers see when the start task ends by a fault; the fault's own description goes only
// to the log.
constexpr std::string_view start_unfinished = "Vostrek could not start this run.";

// A client's refusal of a send that may be corrected and resent is only
// answered.
bool start_records(const RunError& error, bool record_every_failure) {
  return record_every_failure || !error.client_refusal();
}

asio::awaitable<void> start_pause(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> start_record(const RunStart& start, const Thread& thread, const Interaction& interaction,
                                   const RunError& error) {
  auto recording = record_background_failure(*start.road.product, thread, interaction, error.answer().diagnostic);
  co_await std::move(recording);
}

// Answers with the row as the database now holds it, because other steps may have changed it since
// the caller's copy was taken; a failed read becomes the answer's error.
asio::awaitable<RunResult<Interaction>> start_read_back(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(read, product::get_interaction(*start.road.product, id), RunError::from);
  co_return std::move(*read);
}

// The claim for preparation or the admission failed.
asio::awaitable<RunResult<Interaction>> start_failure(const RunStart& start, const Thread& thread,
                                                      const Interaction& interaction, ProductError failure,
                                                      bool record_every_failure) {
  RunError error = RunError::from(std::move(failure));
  // The stop is tried before any recording. If it answers true, the error is returned with no
  // failure recorded on the interaction; if it answers false or fails itself, the usual recording
  // rule applies.
  auto stopping = product::stop_unstarted_run(*start.road.product, interaction.id);
  auto stopped = co_await std::move(stopping);
  if (stopped && *stopped) co_return std::unexpected(std::move(error));
  if (start_records(error, record_every_failure)) {
    auto recording = start_record(start, thread, interaction, error);
    co_await std::move(recording);
  }
  co_return std::unexpected(std::move(error));
}

// Everything is taken by value so that this task's frame owns it: the execution below borrows the
// service through the shared pointer, which must outlive every suspension.
asio::awaitable<void> start_execute(std::shared_ptr<const InteractionExecutionService> execution, Thread thread,
                                    Interaction started, runtime::PreparedInteraction prepared) {
  auto executing = execute_prepared_interaction(*execution, std::move(thread), std::move(started), std::move(prepared));
  co_await std::move(executing);
}

// The execution in a task of its own, so that a fault ending it still
// lets the slot go; only then is the slot given back.
asio::awaitable<void> start_supervise(RunStart start, Thread thread, Interaction started,
                                      runtime::PreparedInteraction prepared, HeldSlot slot) {
  // Without an execution service nothing runs and the slot is simply given back.
  if (start.execution) {
    const auto executor = co_await asio::this_coro::executor;
    // Spawned with use_awaitable, so an exception that ends the execution is rethrown at the
    // co_await below instead of leaving this coroutine before the slot is released.
    auto executing = asio::co_spawn(
        executor, start_execute(start.execution, std::move(thread), std::move(started), std::move(prepared)),
        asio::use_awaitable);
    try {
      co_await std::move(executing);
    } catch (...) {
      // The execution's own fault; the run is settled by run control.
    }
  }
  // Moving the slot into a local ties its release to the end of this body, after the execution
  // task has ended either way.
  const HeldSlot released = std::move(slot);
}

// A queued run carried on once its slot comes.
asio::awaitable<void> start_wait_for_slot(RunStart start, Thread thread, Interaction interaction, SlotWait wait,
                                          bool record_every_failure) {
  // No caller waits for this task: the queued acknowledgement is answered separately. Its results
  // therefore matter only for the clean-up below.
  auto handing = wait.handed();
  const bool handed = co_await std::move(handing);
  // Not being handed a slot ends the waiter without touching the interaction.
  if (!handed) co_return;
  auto starting = start_admitted_interaction(start, thread, interaction, true, false, record_every_failure);
  auto started = co_await std::move(starting);
  // What follows concerns only failures under the lenient rule. With record_every_failure set, the
  // failure is already on the interaction and its input is left alone.
  if (started || record_every_failure) co_return;
  const auto& product = *start.road.product;
  auto inspecting = product::interaction_consumed_confirmations(product, interaction.id);
  auto consumed = co_await std::move(inspecting);
  // Stays false when the inspection fails, so that an unknown ownership never leads to a discard
  // by itself; a client's refusal still does.
  bool consumed_any = false;
  if (!consumed) {
    write_line("could not inspect waiting interaction " + interaction.id.to_string() +
               " confirmation ownership: " + consumed.error().display());
  } else {
    consumed_any = *consumed;
  }
  // The input is discarded after a client's refusal, or after any other failure when confirmations
  // were consumed. For example, an internal error with none consumed ends here, already recorded
  // by the start.
  if (!started.error().client_refusal() && !consumed_any) co_return;
  auto discarding = product::discard_unbound_interaction_input(product, interaction.id);
  auto discarded = co_await std::move(discarding);
  if (!discarded) {
    write_line("could not discard waiting interaction " + interaction.id.to_string() +
               " that could not start: " + discarded.error().display());
  }
}

}  // namespace

asio::awaitable<RunResult<Interaction>> start_admitted_interaction(RunStart start, Thread thread,
                                                                   Interaction interaction, bool already_claimed,
                                                                   bool slot_released, bool record_every_failure) {
  const auto& product = *start.road.product;
  // Optional so that the slot can be given back at a chosen point on the failing paths and moved
  // out whole on the successful one.
  std::optional<HeldSlot> slot;
  if (slot_released) {
    // A run that was not admitted holds no place in the capacity, so it gets a slot object that is
    // already released and the rest of the code need not tell the cases apart.
    slot.emplace(HeldSlot::released(interaction.id));
  } else {
    const auto executor = co_await asio::this_coro::executor;
    slot.emplace(product, *start.capacity, interaction.id, executor);
  }
  auto preparing = prepare_and_claim_interaction(start.road, thread, interaction, already_claimed, false);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    if (start_records(prepared.error(), record_every_failure)) {
      auto recording = start_record(start, thread, interaction, prepared.error());
      co_await std::move(recording);
    }
    // Released only after the failure has been recorded.
    slot.reset();
    co_return std::unexpected(std::move(prepared.error()));
  }
  // No error and no prepared run means that it does not go ahead now: the slot is returned and the
  // current row is the answer.
  if (!*prepared) {
    slot.reset();
    auto reading = start_read_back(start, interaction.id);
    co_return co_await std::move(reading);
  }
  // The caller's copy is brought up to the activated state by hand, so the supervisor can start
  // without a further read and there is an answer if the reread below fails.
  Interaction started = interaction;
  started.completion_status = product::RunStatus::running;
  started.graph_node_id = (*prepared)->graph_node_id.value();
  started.capacity_wait = false;
  const auto executor = co_await asio::this_coro::executor;
  // Ownership of the slot and the prepared run ends here; neither may be used afterwards. The
  // started interaction is copied, since it may still be the answer.
  asio::co_spawn(executor, start_supervise(start, thread, started, std::move(**prepared), std::move(*slot)),
                 asio::detached);
  auto reading = product::get_interaction(product, interaction.id);
  auto read = co_await std::move(reading);
  // The run is already under way, so a failed reread is only logged and must not be answered as a
  // failed start.
  if (read) co_return std::move(*read);
  write_line("started run " + interaction.id.to_string() + " could not be reread: " + read.error().display());
  co_return started;
}

asio::awaitable<RunResult<Interaction>> admit_and_start_interaction(RunStart start, Thread thread,
                                                                    Interaction interaction, bool record_every_failure,
                                                                    bool already_submitted) {
  const auto& product = *start.road.product;
  bool already_claimed = true;
  if (!already_submitted) {
    auto claiming = storage::sqlite::interaction_moves::claim_interaction_preparing(product.store(), interaction.id);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      auto failing = start_failure(start, thread, interaction, ProductError::from(std::move(claimed.error())),
                                   record_every_failure);
      co_return co_await std::move(failing);
    }
    // False is no error here; it is handed on so that the preparation does not skip its own claim.
    already_claimed = *claimed;
  }

  // Filled by the first pass of the loop, which runs at least once, so it can be dereferenced
  // afterwards.
  std::optional<product::ProductResult<CapacityAdmission>> admitted;
  auto pause = start.admission_pause;
  for (int attempt = 1; attempt <= admission_tries; ++attempt) {
    auto admitting = start.capacity->admit(product, interaction.id);
    auto answered = co_await std::move(admitting);
    admitted.emplace(std::move(answered));
    // Checked before the pause, so the last try is not followed by a useless wait. With four tries
    // and a first pause of 50 ms, the pauses are 50, 100 and 200 ms, and the fourth failure leaves
    // at once.
    if (*admitted || attempt == admission_tries) break;
    write_line("run " + interaction.id.to_string() + " could not be admitted to the run capacity; retrying in " +
               delay_text(pause) + ": " + (*admitted).error().display());
    auto pausing = start_pause(pause);
    co_await std::move(pausing);
    pause *= 2;
  }
  if (!*admitted) {
    auto failing = start_failure(start, thread, interaction, std::move((*admitted).error()), record_every_failure);
    co_return co_await std::move(failing);
  }

  auto& outcome = (**admitted).outcome;
  // Another waiter already exists for this interaction, so no second one is spawned; it would
  // start the run twice.
  if (std::holds_alternative<CapacityAdmission::AlreadyWaiting>(outcome)) {
    auto acknowledging = waiting_acknowledgement(product, interaction);
    co_return co_await std::move(acknowledging);
  }
  if (auto* queued = std::get_if<CapacityAdmission::Queued>(&outcome)) {
    const auto executor = co_await asio::this_coro::executor;
    // The wait is moved into the detached task, while the interaction is copied because the
    // acknowledgement still reads it.
    asio::co_spawn(executor,
                   start_wait_for_slot(start, thread, interaction, std::move(queued->wait), record_every_failure),
                   asio::detached);
    auto acknowledging = waiting_acknowledgement(product, interaction);
    co_return co_await std::move(acknowledging);
  }
  bool slot_released = false;
  // A run that cannot be admitted may have been asked to stop. If the stop takes effect, the row
  // is read back as a normal answer; otherwise the start goes on without owing a slot.
  if (std::holds_alternative<CapacityAdmission::NotAdmissible>(outcome)) {
    auto stopping = product::stop_unstarted_run(product, interaction.id);
    auto stopped = co_await std::move(stopping);
    if (stopped && *stopped) {
      auto reading = start_read_back(start, interaction.id);
      co_return co_await std::move(reading);
    }
    slot_released = true;
  }
  // Reached by a run that was admitted and holds its slot, or by one marked slot_released.
  auto starting = start_admitted_interaction(std::move(start), std::move(thread), std::move(interaction),
                                             already_claimed, slot_released, record_every_failure);
  co_return co_await std::move(starting);
}

asio::awaitable<RunResult<Interaction>> start_interaction(RunStart start, Thread thread, Interaction interaction,
                                                          bool record_every_failure) {
  if (!start.road.runtime) co_return interaction;
  const auto executor = co_await asio::this_coro::executor;
  // Passes already_submitted as false, so this entry always tries the claim; callers with an
  // interaction that is already submitted use admit_and_start_interaction directly.
  auto admitting = admit_and_start_interaction(std::move(start), std::move(thread), std::move(interaction),
                                               record_every_failure, false);
  auto awaiting = async::spawn_awaited(executor, std::move(admitting), [](std::string what) {
    write_line("interaction admission did not finish: " + what);
    return RunResult<Interaction>(std::unexpected(RunError::internal(start_unfinished)));
  });
  co_return co_await std::move(awaiting);
}

}  // namespace vostrek::app_server::runs
