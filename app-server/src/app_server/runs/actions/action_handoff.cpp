// The hand-off of a recorded invocation: the claim and start of its result
// on the node's queue and the run capacity, in a task a disconnecting
// client cannot cut short, and the answer built from what the start left.
#include <chrono>
#include <exception>
#include <memory>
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
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/runs/actions/action_invocation.h"
#include "app_server/runs/actions/held_runs.h"
#include "app_server/runs/children/running_child_providers.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/settlement.h"
#include "app_server/runs/stops.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "support/async/co_try.h"
#include "support/async/first_of.h"
#include "support/async/spawn_awaited.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::Interaction;
using product::InteractionId;
using product::RunStatus;
using product::Thread;

namespace {

constexpr std::string_view handoff_runtime_unavailable = "Pellinorvaste runtime is unavailable";

// A stop counts as pending only while the run is still submitted and no stop error has been
// stored. A run that is not_started, or whose stop already failed with an error, is not caught
// here and goes on to admission.
bool handoff_pending_stop(const Interaction& interaction) {
  return interaction.completion_status == RunStatus::submitted && interaction.stop_requested && !interaction.stop_error;
}

// Answers come from storage again because the queue or a stop may have changed the interaction
// since the caller's copy was read.
asio::awaitable<RunResult<Interaction>> handoff_read_back(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(read, product::get_interaction(*start.road.product, id), RunError::from);
  co_return std::move(*read);
}

// The arrival's departure, now owned by the start.
struct handoff_Departure {
  // Empty when no arrival was handed over. depart then does nothing, so the exits below can call
  // it without checking.
  std::optional<NodeRunKey> key;
  Arrival arrival = Arrival::already_waiting;

  void depart(const RunStart& start, const asio::any_io_executor& executor, InteractionId run) const {
    if (key) depart_node_run(start, executor, *key, run, arrival);
  }
};

// There are three outcomes to tell apart: nullopt when the limit passed first, an inner error when
// the projection failed, and otherwise the projected responses.
asio::awaitable<std::optional<product::ProductResult<std::vector<product::ActionInvocationResponse>>>>
handoff_project_within(const RunStart& start, std::vector<product::ActionInvocation> invocations,
                       std::vector<product::InvocationCandidate> candidates, std::chrono::milliseconds limit) {
  // The sources hold raw pointers into start, so start must outlive the projection. It does
  // because the caller keeps it in its own frame while awaiting.
  const product::ReadSources sources{.product = *start.road.product,
                                     .runtime = start.road.runtime.get(),
                                     .providers = child_provider_checks(start.child_providers)};
  // Everything reaches the coroutine as a parameter and not as a capture. The closure dies at the
  // end of this statement, while parameters live in the coroutine frame until it finishes.
  auto projecting = [](product::ReadSources sources, std::vector<product::ActionInvocation> invocations,
                       std::vector<product::InvocationCandidate> candidates)
      -> asio::awaitable<product::ProductResult<std::vector<product::ActionInvocationResponse>>> {
    auto projection = product::project_action_invocations(std::move(invocations), candidates, sources);
    co_return co_await std::move(projection);
  }(sources, std::move(invocations), std::move(candidates));
  auto expiry = [](std::chrono::milliseconds limit) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
  }(limit);
  auto racing = async::first_of(std::move(projecting), std::move(expiry));
  auto first = co_await std::move(racing);
  // Index 1 is the timer, the second contender handed to first_of.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Starts the result if it still needs starting, then builds the answer. A failed start fails the
// whole call, but after that point the projection only enriches the answer, so its failure or
// timeout falls back to the stored invocation.
asio::awaitable<RunResult<InvokeActionOutcome>> handoff_finish_action_handoff(
    RunStart start, Thread thread, Interaction interaction, product::ActionInvocation invocation, bool created,
    std::int64_t node_id, std::optional<NodeArrival> arrival, InvocationWaits waits) {
  const auto& service = *start.road.product;
  const std::uint16_t status = created ? 201 : 200;
  // The result may live in another thread than the source. The claim and any recorded failure must
  // use the result's own thread, so it is loaded here.
  if (interaction.thread_id != thread.id) {
    VOSTREK_CO_TRY(read, product::read_thread(service, interaction.thread_id), RunError::from);
    thread = std::move(*read);
  }
  VOSTREK_CO_TRY(agent_child, product::is_agent_invoked_child(service, interaction.id), RunError::from);
  Interaction answered = interaction;
  // A repeated call can arrive when its result is already running or settled. Such a result is
  // answered as it stands, with status 200, and is not started twice. A child invoked by an agent
  // is not started here either.
  if (!*agent_child && (interaction.completion_status == RunStatus::not_started ||
                        interaction.completion_status == RunStatus::submitted)) {
    VOSTREK_CO_TRY(started,
                   claim_and_start_action_interaction(start, thread, interaction, node_id, std::move(arrival)));
    answered = std::move(*started);
  }
  std::vector<product::InvocationCandidate> candidates;
  const InteractionId source_id{invocation.source_interaction_id};
  // The source is only a hint for the projection. If it can't be read or has no graph node, the
  // candidate list stays empty and the call goes on.
  auto source = co_await product::get_interaction(service, source_id);
  if (source && source->graph_node_id) {
    candidates.push_back(
        {.interaction_id = source->id, .graph_node_id = *source->graph_node_id, .thread_id = source->thread_id});
  }
  auto projecting = handoff_project_within(start, {invocation}, std::move(candidates), waits.projection);
  auto projected = co_await std::move(projecting);
  // The unprojected response is filled in first, so the outcome is complete even if the projection
  // gives nothing. The draft stays empty here; the reservation road adds it afterwards.
  InvokeActionOutcome outcome{.status = status,
                              .invocation = product::ActionInvocationResponse::from(invocation),
                              .interaction = std::move(answered),
                              .created = created,
                              .input_draft = std::nullopt};
  // One invocation went in, so exactly one response must come back. Any other count is treated
  // like a failed projection and logged as unavailable.
  if (projected && *projected && (*projected)->size() == 1) {
    outcome.invocation = std::move((*projected)->front());
  } else {
    write_line("started invocation response projection unavailable: interaction=" +
               std::to_string(invocation.result_interaction_id) +
               " reason=" + (projected ? "unavailable" : "timed_out"));
  }
  co_return outcome;
}

}  // namespace

// Takes the interaction from recorded to queued or started. The node run is recorded, its key
// found and the queue asked for admission; only an interaction that is neither withdrawn nor
// queued goes on to the held start. Failures on the way are also recorded on the interaction, so
// it doesn't stay open with nobody driving it.
asio::awaitable<RunResult<Interaction>> claim_and_start_action_interaction(RunStart start, Thread thread,
                                                                           Interaction interaction,
                                                                           std::int64_t node_id,
                                                                           std::optional<NodeArrival> arrival) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& service = *start.road.product;
  handoff_Departure departure;
  std::optional<Arrival> position;
  // Key and position are copied out before the arrival is disarmed, so that its own departure
  // can't run as well. From here on this function owes the departure, and the early exits for a
  // missing runtime, a pending stop and a failed admission each make it by hand.
  if (arrival) {
    departure = handoff_Departure{.key = arrival->key(), .arrival = arrival->arrival()};
    position = arrival->arrival();
    arrival->disarm();
    arrival.reset();
  }
  if (!start.road.runtime) {
    // The failure is stored before the place at the node is given up, so the interaction already
    // carries its outcome when the departure runs.
    auto recording = record_background_failure(service, thread, interaction, std::string(handoff_runtime_unavailable));
    co_await std::move(recording);
    departure.depart(start, executor, interaction.id);
    co_return std::unexpected(RunError::invalid(handoff_runtime_unavailable));
  }
  // A run stopped before it was claimed needs no admission. The stop is settled in a detached
  // task, so the answer doesn't wait for it and still shows the submitted state.
  if (handoff_pending_stop(interaction)) {
    departure.depart(start, executor, interaction.id);
    asio::co_spawn(executor, settle_queued_stop(start, thread.id, interaction.id), asio::detached);
    co_return interaction;
  }
  // The admission's storage steps: the node run, its key, the queue.
  std::optional<RunError> admission_error;
  // With an arrival the key is already known and the lookup below is skipped. A repeated
  // single-use call comes without one and has its key read from storage.
  std::optional<NodeRunKey> key = departure.key;
  // This starting value is read only after a successful admission has overwritten it, since an
  // admission error leaves the function first.
  NodeAdmission admission = NodeAdmission::withdrawn;
  // An interaction that came through an arrival was recorded once already, so this can be the
  // second record of the same run.
  auto recording = storage::sqlite::node_runs::record_node_run(service.store(), interaction.id, node_id);
  auto recorded = co_await std::move(recording);
  if (!recorded) admission_error.emplace(RunError::from(std::move(recorded.error())));
  if (!admission_error && !key) {
    auto keying = storage::sqlite::node_runs::node_run_key(service.store(), interaction.id);
    auto keyed = co_await std::move(keying);
    if (!keyed) {
      admission_error.emplace(RunError::from(std::move(keyed.error())));
    } else {
      if (!*keyed) throw std::logic_error("a recorded node run has a key");
      key = **keyed;
    }
  }
  if (!admission_error) {
    auto admitting = start.node_queue->admit(service, *key, interaction.id, interaction.sequence, position);
    auto admitted = co_await std::move(admitting);
    if (!admitted) {
      admission_error.emplace(RunError::from(std::move(admitted.error())));
    } else {
      admission = *admitted;
    }
  }
  // The three storage steps share this exit, so a failure in any of them is recorded, departs and
  // is returned in the same way.
  if (admission_error) {
    auto failing = record_background_failure(service, thread, interaction, admission_error->answer().message);
    co_await std::move(failing);
    departure.depart(start, executor, interaction.id);
    co_return std::unexpected(std::move(*admission_error));
  }
  // The run may have been withdrawn because of a stop that landed after the caller read the
  // interaction. The fresh copy shows whether that stop still has to be settled.
  if (admission == NodeAdmission::withdrawn) {
    auto reading = handoff_read_back(start, interaction.id);
    auto read = co_await std::move(reading);
    if (read && handoff_pending_stop(*read)) {
      asio::co_spawn(executor, settle_queued_stop(start, thread.id, interaction.id), asio::detached);
    }
    co_return read;
  }
  // A queued run isn't started by this call. The caller gets its stored state and the queue keeps
  // the place, so no departure is made.
  if (admission == NodeAdmission::queued) {
    auto reading = handoff_read_back(start, interaction.id);
    co_return co_await std::move(reading);
  }
  // The key is set on this path: either the arrival brought it or the lookup above succeeded.
  // start, thread and interaction are moved away, so nothing after this may use them.
  auto holding =
      start_held_action_interaction(std::move(start), std::move(thread), std::move(interaction), *key, false);
  co_return co_await std::move(holding);
}

// All arguments are taken by value because the task must own what it uses once the awaiting
// request is gone.
asio::awaitable<RunResult<InvokeActionOutcome>> spawn_action_handoff(
    RunStart start, Thread thread, Interaction interaction, product::ActionInvocation invocation, bool created,
    std::int64_t node_id, std::optional<NodeArrival> arrival, InvocationWaits waits) {
  const auto executor = co_await asio::this_coro::executor;
  auto finishing = handoff_finish_action_handoff(std::move(start), std::move(thread), std::move(interaction),
                                                 std::move(invocation), created, node_id, std::move(arrival), waits);
  // If the task ends by an exception, its text becomes an internal error, so the caller still
  // receives a RunResult.
  auto awaiting = async::spawn_awaited(executor, std::move(finishing), [](std::string what) {
    return RunResult<InvokeActionOutcome>(
        std::unexpected(RunError::internal("action invocation backend handoff stopped unexpectedly: " + what)));
  });
  co_return co_await std::move(awaiting);
}

}  // namespace vostrek::app_server::runs
