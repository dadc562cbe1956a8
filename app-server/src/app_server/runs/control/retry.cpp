/*
 * Turns a retry request into a claimed interaction and a run that outlives the request. The
 * request side validates, claims and reads the interaction back; the detached side passes through
 * admission, a slot holder, preparation and execution, in that order. Failures of admission and of
 * preparation meet in one recording function, which picks the form they are stored in. The
 * request's coroutine may end long before the run does, so the task owns copies of the start,
 * thread and interaction and lends references only to coroutines it awaits itself.
 */
#include "app_server/runs/control/retry.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/product/composer/composer_occurrences.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/interaction_sends.h"
#include "app_server/product/service.h"
#include "app_server/runs/control/retry_claim.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/interaction_execution.h"
#include "app_server/runs/interaction_preparation.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/settlement.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/storage/sqlite/runs/attempt_records.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

namespace {

namespace asio = boost::asio;
using product::Interaction;
using product::InteractionId;
using product::Thread;

constexpr std::string_view retry_runtime_unavailable = "Pellinorvaste runtime is unavailable";
constexpr std::string_view retry_imported = "imported conversations are immutable";
constexpr std::string_view retry_other_thread = "interaction does not belong to this thread";

// Maps the product error to a RunError here, so callers can pass the result on without naming a
// conversion. retry_read does the same for an interaction.
asio::awaitable<RunResult<Thread>> retry_thread(const RunStart& start, std::int64_t thread_id) {
  VOSTREK_CO_TRY(read, product::read_thread(*start.road.product, thread_id), RunError::from);
  co_return std::move(*read);
}

asio::awaitable<RunResult<Interaction>> retry_read(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(read, product::get_interaction(*start.road.product, id), RunError::from);
  co_return std::move(*read);
}

asio::awaitable<void> retry_pause(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// Execution takes the service by dereference, so this coroutine holds the shared_ptr by value: its
// frame keeps the service alive until the awaited execution is over.
asio::awaitable<void> retry_execute(std::shared_ptr<const InteractionExecutionService> execution, Thread thread,
                                    Interaction started, runtime::PreparedInteraction prepared) {
  auto executing = execute_prepared_interaction(*execution, std::move(thread), std::move(started), std::move(prepared));
  co_await std::move(executing);
}

}  // namespace

asio::awaitable<RunResult<Interaction>> retry_interaction(RunStart start, std::int64_t thread_id,
                                                          std::int64_t interaction_id,
                                                          RetryInteractionRequest request) {
  const auto& product = *start.road.product;
  // The plain value checks come before any read of the store. A request whose attempt_id was left
  // at its default 0 is refused here.
  if (request.attempt_id < 1) co_return std::unexpected(RunError::invalid("attemptId must be a positive integer"));
  if (!start.road.runtime) co_return std::unexpected(RunError::invalid(retry_runtime_unavailable));
  if (thread_id < 1) co_return std::unexpected(RunError::invalid("thread id must be a positive integer"));
  if (interaction_id < 1) co_return std::unexpected(RunError::invalid("interaction id must be a positive integer"));

  VOSTREK_CO_TRY(thread, retry_thread(start, thread_id));
  VOSTREK_CO_TRY(interaction, retry_read(start, InteractionId{interaction_id}));
  // Both ids can be valid and still not belong together: interaction 12 of thread 3 asked for
  // under thread 4 is refused before anything is claimed.
  if (interaction->thread_id != thread_id) co_return std::unexpected(RunError::invalid(retry_other_thread));
  auto selection = interaction_model_selection_try_from(request.model_selection);
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  VOSTREK_CO_TRY(snapshots, canonical_context_snapshots(start, request.contexts), context_snapshot_api_error);

  // The thread as the claim stores into it, and its composer draft.
  VOSTREK_CO_TRY(current, retry_thread(start, thread_id));
  // Tested on the second read because the thread can change while the coroutine is suspended in
  // the awaits above.
  if (current->imported) co_return std::unexpected(RunError::invalid(retry_imported));
  VOSTREK_CO_TRY(draft, product::action_input_draft(product, thread_id), RunError::from);
  auto offering = product::composer_occurrences(product, start.road.runtime.get(), *draft);
  auto offered = co_await std::move(offering);
  if (!offered) {
    // A missing runtime has no product error to convert, so it is answered first; only after that
    // is product_error() dereferenced.
    if (offered.error().runtime_missing()) {
      co_return std::unexpected(RunError::internal(product::input_scope_runtime_unavailable_message));
    }
    co_return std::unexpected(RunError::from(*offered.error().product_error()));
  }

  // Must be taken before the confirmation ids are moved into the claim below, since a moved-from
  // vector no longer tells whether the request carried any.
  const bool return_to_unsent = !request.context_confirmation_ids.empty();
  InteractionRetry retry{.interaction_id = InteractionId{interaction_id},
                         .attempt_id = request.attempt_id,
                         .text = std::move(request.text),
                         .input_id = std::move(request.input_id),
                         .input_draft_revision = request.input_draft_revision,
                         .context_snapshots = std::move(*snapshots),
                         .contexts = context_intents(request.contexts),
                         .context_confirmation_ids = std::move(request.context_confirmation_ids),
                         .model_selection = std::move(*selection),
                         .composer_occurrences = std::move(*offered)};
  VOSTREK_CO_TRY(claimed, claim_interaction_retry(product, *thread, std::move(retry)), RunError::from);
  // Read after the claim, so that both the answer and the task work with the rewritten interaction
  // rather than the one fetched for the checks.
  VOSTREK_CO_TRY(read, retry_read(start, InteractionId{interaction_id}));
  // A repeated request gets false from the claim and is only answered; starting a task for it too
  // would run the same interaction twice.
  if (*claimed) {
    const auto executor = co_await asio::this_coro::executor;
    // The task gets copies, because this frame ends at the return and the interaction is moved
    // into the answer. Its outcome is dropped by detached, so failures must be recorded inside the
    // task.
    asio::co_spawn(executor, retry_task(start, *thread, *read, return_to_unsent), asio::detached);
  }
  co_return std::move(*read);
}

// Holds `start` by reference across every wait, so the caller has to keep it alive until the
// result is there; retry_task does so with the copy in its own frame.
asio::awaitable<product::ProductResult<CapacityOutcome>> wait_for_capacity(const RunStart& start, InteractionId id) {
  const auto& product = *start.road.product;
  auto pause = start.admission_pause;
  // Keeps the result of the latest try. It is dereferenced after the loop, which relies on
  // admission_tries being at least 1.
  std::optional<product::ProductResult<CapacityAdmission>> admitted;
  for (int attempt = 1; attempt <= admission_tries; ++attempt) {
    auto admitting = start.capacity->admit(product, id);
    admitted.emplace(co_await std::move(admitting));
    // Leaves before the log line and the pause, so the last failure is returned at once instead of
    // being announced as another retry.
    if (*admitted || attempt == admission_tries) break;
    write_line("run " + id.to_string() + " could not be admitted to the run capacity; retrying in " +
               delay_text(pause) + ": " + admitted->error().display());
    auto pausing = retry_pause(pause);
    co_await std::move(pausing);
    // Doubles after each failed try: starting from 100 ms, the pauses are 100, 200 and 400 ms when
    // four tries are allowed.
    pause *= 2;
  }
  if (!*admitted) co_return std::unexpected(std::move(admitted->error()));
  // A reference into `admitted`, which lives in this frame, so the queued wait stays valid while
  // the coroutine is suspended on it.
  auto& outcome = (**admitted).outcome;
  if (std::holds_alternative<CapacityAdmission::Admitted>(outcome)) co_return CapacityOutcome::admitted;
  if (auto* queued = std::get_if<CapacityAdmission::Queued>(&outcome)) {
    auto handing = queued->wait.handed();
    const bool handed = co_await std::move(handing);
    // A wait that ends without a slot must not be reported as admitted, or the caller would
    // release a slot it never held.
    co_return handed ? CapacityOutcome::admitted : CapacityOutcome::nothing_to_run;
  }
  if (std::holds_alternative<CapacityAdmission::AlreadyWaiting>(outcome)) co_return CapacityOutcome::nothing_to_run;
  // Whatever matched none of the alternatives above ends here, so an alternative added to the
  // outcome later would also run without a slot unless it gets its own case.
  co_return CapacityOutcome::without_slot;
}

asio::awaitable<void> retry_task(RunStart start, Thread thread, Interaction interaction, bool return_to_unsent) {
  const auto& product = *start.road.product;
  auto waiting = wait_for_capacity(start, interaction.id);
  auto admitted = co_await std::move(waiting);
  if (!admitted) {
    const RunError failure = RunError::from(std::move(admitted.error()));
    auto recording = record_retry_failure(start, thread, interaction, failure, return_to_unsent);
    co_await std::move(recording);
    co_return;
  }
  // Returns before a slot holder exists and records nothing, leaving the interaction as it stands.
  if (*admitted == CapacityOutcome::nothing_to_run) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // Given back however the run below ends; nothing is owed without a slot.
  const HeldSlot slot = *admitted == CapacityOutcome::admitted
                            ? HeldSlot(product, *start.capacity, interaction.id, executor)
                            : HeldSlot::released(interaction.id);
  if (*admitted == CapacityOutcome::without_slot) {
    // A stop asked for before the run reached the graph server ends it here.
    auto stopping = product::stop_unstarted_run(product, interaction.id);
    auto stopped = co_await std::move(stopping);
    // Only a successful true ends the task. A false, or an error of the stop itself, lets the run
    // continue.
    if (stopped && *stopped) co_return;
  }
  auto running = asio::co_spawn(executor, retry_admitted_interaction(start, thread, interaction, return_to_unsent),
                                asio::use_awaitable);
  // use_awaitable rethrows here what the run threw, such as the logic_error for a missing
  // execution service. Awaiting the run to its end also keeps `slot` alive for the whole
  // execution.
  try {
    co_await std::move(running);
  } catch (...) {
    // The run's own fault ends only the run; its slot still goes back.
  }
}

asio::awaitable<void> retry_admitted_interaction(RunStart start, Thread thread, Interaction interaction,
                                                 bool return_to_unsent) {
  // Three results are possible: an error, which is recorded; an empty value, which ends the run
  // quietly; and a prepared run, which goes on to execution.
  auto preparing = prepare_and_claim_interaction(start.road, thread, interaction, true, false);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    auto recording = record_retry_failure(start, thread, interaction, prepared.error(), return_to_unsent);
    co_await std::move(recording);
    co_return;
  }
  if (!*prepared) co_return;
  if (!start.execution) throw std::logic_error("a server with a runtime client runs prepared interactions");
  // The interaction was read before preparation, so a copy is brought up to date by hand: running,
  // on its graph node and no longer waiting. The node id is taken before the prepared run is moved
  // away.
  Interaction started = interaction;
  started.completion_status = product::RunStatus::running;
  started.graph_node_id = (*prepared)->graph_node_id.value();
  started.capacity_wait = false;
  auto executing = retry_execute(start.execution, std::move(thread), std::move(started), std::move(**prepared));
  co_await std::move(executing);
}

asio::awaitable<void> record_retry_failure(const RunStart& start, const Thread& thread, const Interaction& interaction,
                                           const RunError& error, bool return_to_unsent) {
  const auto& product = *start.road.product;
  const RunErrorAnswer answer = error.answer();
  // Both conditions are needed, because the unsent attempt stores a model selection; an
  // interaction without one gets the terminal failure even when the flag is set.
  if (return_to_unsent && interaction.model_selection) {
    storage::sqlite::attempt_records::PreExecutionModelFailure failure{
        .interaction_id = interaction.id,
        .model_selection = *interaction.model_selection,
        .execution_selection = std::nullopt,
        .adapter_implementation_version = std::nullopt,
        .harness_configuration_name = thread.harness_configuration_name,
        .harness_policy = std::nullopt,
        .failure_category = "configuration",
        .error = answer.message};
    auto recording =
        storage::sqlite::attempt_records::record_pre_execution_model_failure(product.store(), std::move(failure));
    auto recorded = co_await std::move(recording);
    // Only a written attempt ends here. When the write fails, control falls through, so the
    // failure is still handed to the terminal record.
    if (recorded) co_return;
    write_line("could not preserve retry preparation failure " + interaction.id.to_string() +
               " as an unsent attempt: " + recorded.error().display() + "; falling back to a terminal failure");
  }
  // Gets the diagnostic text, whereas the unsent attempt above stores the answer's message.
  auto failing = record_background_failure(product, thread, interaction, answer.diagnostic);
  co_await std::move(failing);
}

}  // namespace vostrek::app_server::runs
