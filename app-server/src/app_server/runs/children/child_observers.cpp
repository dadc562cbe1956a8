/*
 * Watches a started child through three detached coroutines until nothing about it is left open.
 * One polls the graph and settles the child once its node is terminal, one waits for the provider
 * to end and fails a node that is still active by then, and one records approval requests and
 * closes the unanswerable ones at the end. The graph server is their meeting point: each can fail
 * the node there, and the graph observer then settles whatever it finds. The provider and approval
 * observers also share an ended flag, which tells the latter when to drain and stop.
 */
#include "app_server/runs/children/child_observers.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/children/child_settlement.h"
#include "app_server/runs/children/completion_observations.h"
#include "app_server/runs/children/completion_record.h"
#include "app_server/runs/approval_snapshots.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/current_projection.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/harness/approval_events.h"
#include "app_server/runtime/harness/invoked_cancellation.h"
#include "app_server/runtime/harness/invoked_completions.h"
#include "app_server/storage/sqlite/runs/child_completions.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using Lifecycle = graph::CompletionLifecycle;

namespace {

asio::awaitable<void> observe_pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Grows in equal steps and stops growing at ten: with a unit of 200 ms, 3 failures wait 600 ms,
// and 10 or 50 failures wait 2 s.
std::chrono::milliseconds backed_off(std::chrono::milliseconds unit, int count) { return unit * std::min(count, 10); }

// Everything except active is terminal, so a lifecycle value added later would count as terminal
// too.
bool terminal(Lifecycle lifecycle) { return lifecycle != Lifecycle::active; }

// The outcome is dropped because the callers keep observing afterwards and would notice a provider
// that is still running.
asio::awaitable<void> cancel_ignoring(const runtime::RuntimeClient& client, std::int64_t session,
                                      std::int64_t completion) {
  auto cancelling = runtime::cancel_invoked_completion(client, session, completion);
  (void)co_await std::move(cancelling);
}

// One page of the child's projections; its state, with the cursor moved
// and the page's events published, or the cycle's failure.
asio::awaitable<runtime::RuntimeResult<graph::CompletionState>> observe_page(const ChildRoad& road,
                                                                             graph::NodeId completion,
                                                                             std::uint64_t& cursor) {
  const graph::NodeId ids[] = {completion};
  // A failed read returns from here, before the cursor moves, so the next cycle asks for the same
  // page again.
  VOSTREK_CO_TRY(page, runtime::current_projection_page(*road.road.runtime, ids, cursor, 100));
  const auto found = std::find_if(page->states.begin(), page->states.end(), [&](const graph::CompletionState& state) {
    return state.completion_id == completion;
  });
  // A page without the child's state counts as a failed cycle, like a failed read. It returns
  // before the cursor moves and before anything is published, so no event is skipped.
  if (found == page->states.end()) {
    co_return std::unexpected(runtime::RuntimeError::protocol(
        "canonical current projection is missing for completion " + std::to_string(completion.value())));
  }
  cursor = page->cursor;
  // Events are published before the state is returned, so listeners have the last ones before
  // graph_observer can settle the child and close the channel.
  if (road.observations) {
    for (const auto& event : page->events)
      road.observations->publish(completion.value(), event.revision, event.lifecycle);
  }
  co_return std::move(*found);
}

// Loops until the child is settled, and has no other way out once it has a runtime. The parameters
// are taken by value because the coroutine is detached and outlives its spawner. The guard is only
// held, for the effect of its release.
asio::awaitable<void> graph_observer(ChildRoad road, product::Interaction interaction, product::Thread thread,
                                     runtime::PreparedInteraction prepared, std::string digest,
                                     [[maybe_unused]] std::shared_ptr<CompletionObservationGuard> guard) {
  if (!road.road.runtime) co_return;
  const runtime::RuntimeClient& client = *road.road.runtime;
  const graph::NodeId completion = prepared.graph_node_id;
  const std::string id_text = std::to_string(completion.value());
  std::uint64_t cursor = 0;
  int failures = 0;
  for (;;) {
    auto observed = co_await observe_page(road, completion, cursor);
    if (observed) {
      // A good read clears the count, so the limit below applies to failures in a row and not to
      // their total.
      if (observed->lifecycle == Lifecycle::active) {
        failures = 0;
        co_await observe_pause(road.waits.poll);
        continue;
      }
      if (co_await settle_terminal_recursive_child(road, client, interaction, thread, prepared, digest, *observed)) {
        co_return;  // the guard goes with the frame and closes the channel
      }
      // Settlement didn't finish, so the state is read again after a pause and settlement is tried
      // anew, without a limit on the number of tries.
      co_await observe_pause(road.waits.retry);
      continue;
    }
    ++failures;
    // With a limit of 3 and a poll of 500 ms, the first failure waits 500 ms, the second 1 s, and
    // the third goes on to fail the graph node.
    if (failures < road.waits.failure_limit) {
      co_await observe_pause(backed_off(road.waits.poll, failures));
      continue;
    }
    write_line("recursive completion " + id_text + " could not be observed: " + observed.error().to_string());
    // Failing the node doesn't end the loop. The next good read finds it terminal and settles the
    // child by the ordinary path, so settlement has a single place.
    auto failing = runtime::fail_graph_completion(
        client, completion, "recursive-observation-failed:" + std::to_string(interaction.id.value),
        "graph_observation_failed");
    auto failed = co_await std::move(failing);
    co_await cancel_ignoring(client, thread.id, completion.value());
    failures = 0;
    // Only an unsuccessful attempt to fail the node waits here; after a successful one the new
    // state is read at once.
    if (!failed) {
      write_line("recursive completion " + id_text +
                 " observation failure could not terminalize graph state: " + failed.error().to_string());
      co_await observe_pause(road.waits.retry);
    }
  }
}

asio::awaitable<void> provider_observer(std::optional<std::int64_t> attempt_id, runtime::PreparedInteraction prepared,
                                        ChildRoad road, [[maybe_unused]] std::optional<CompletionBrokerLease> lease,
                                        std::optional<ProviderEndSignal> signal, std::int64_t thread_id,
                                        product::InteractionId interaction_id) {
  const runtime::RuntimeClient& client = *road.road.runtime;
  // Copied out now because prepared is moved away at the end, while the loop and the log lines
  // still need the id.
  const graph::NodeId completion = prepared.graph_node_id;
  const std::string id_text = std::to_string(completion.value());
  (void)co_await await_provider_end(road.waits.provider_base, client, thread_id, completion.value(),
                                    road.waits.failure_limit);
  // Released as soon as the wait is over, before the loop below, which may retry for a long time.
  // The approval observer can then start draining without waiting for the graph server.
  signal.reset();
  // Leaves only after reading a terminal lifecycle. Even a successful failure request goes round
  // once more to confirm it, and errors are retried without limit.
  for (;;) {
    auto reading = runtime::completion_current(client, completion);
    auto current = co_await std::move(reading);
    if (!current) {
      write_line("recursive completion " + id_text + " provider-exit failure retry: " + current.error().to_string());
      co_await observe_pause(road.waits.retry);
      continue;
    }
    if (terminal(current->lifecycle)) break;
    // The provider has ended but its node is still active, so no return reached the graph. Without
    // this the graph observer would poll an active node forever.
    auto failing = runtime::fail_graph_completion(client, completion,
                                                  "recursive-provider-exit:" + std::to_string(interaction_id.value),
                                                  "provider_exited_without_return");
    auto failed = co_await std::move(failing);
    if (!failed) {
      write_line("recursive completion " + id_text + " provider-exit failure retry: " + failed.error().to_string());
      co_await observe_pause(road.waits.retry);
    }
  }
  // The attempt is ended only once the graph has a final state. A child started without a model
  // selection has no attempt to end.
  if (attempt_id) co_await end_child_attempt(road, client, interaction_id, *attempt_id);
  auto discarding = runtime::discard_prepared(client, std::move(prepared));
  (void)co_await std::move(discarding);
  // The lease goes with the frame: the child's broker token is withdrawn.
}

// What one pass of the approval observer decides after its poll.
struct ApprovalPass {
  bool drained = false;
  bool failed = false;
  std::string failure;
};

asio::awaitable<void> fail_closed(const runtime::RuntimeClient& client, std::int64_t thread_id,
                                  product::InteractionId interaction_id, graph::NodeId completion) {
  auto reading = runtime::completion_current(client, completion);
  auto current = co_await std::move(reading);
  // A lifecycle that can't be read is treated like an active one, so doubt leads to failing the
  // node. The provider is cancelled afterwards in every case, even if the node was already
  // terminal.
  if (!current || current->lifecycle == Lifecycle::active) {
    auto failing = runtime::fail_graph_completion(client, completion,
                                                  "recursive-approval-failed:" + std::to_string(interaction_id.value),
                                                  "approval_observation_failed");
    auto failed = co_await std::move(failing);
    if (!failed) {
      write_line("recursive completion " + std::to_string(completion.value()) +
                 " approval failure could not terminalize graph state: " + failed.error().to_string());
    }
  }
  co_await cancel_ignoring(client, thread_id, completion.value());
}

asio::awaitable<void> approval_observer(ChildRoad road, product::Thread thread, product::Interaction interaction,
                                        std::shared_ptr<std::atomic<bool>> ended, graph::NodeId completion) {
  // The recording below needs the approval decisions held by the execution service, so without it
  // there is nothing to observe.
  if (!road.road.runtime || !road.execution) co_return;
  const runtime::RuntimeClient& client = *road.road.runtime;
  const product::ProductService& product = *road.road.product;
  const std::string id_text = std::to_string(completion.value());
  ApprovalState state{.thread_id = thread.id, .interaction_id = interaction.id.value};
  unsigned failures = 0;
  // Never goes back to false. Once the limit is reached, a later good read doesn't restore the
  // child: it's failed on each pass until the provider ends.
  bool gave_up = false;
  bool drained = false;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  std::uint32_t close_failures = 0;
  for (;;) {
    // Loaded before the poll on purpose. If it's already set, the snapshot read next was taken
    // after the end and can count as the last one; loaded afterwards, it could hide events that
    // arrived in between.
    const bool provider_ended = ended->load(std::memory_order_acquire);
    // Set once, so the drain deadline is measured from the first pass that saw the end.
    if (provider_ended && !ended_at) ended_at = std::chrono::steady_clock::now();
    auto polling = runtime::approval_events(client, thread.id, interaction.id.value, state.cursor);
    auto snapshot = co_await std::move(polling);
    if (snapshot) {
      // The first pass, with the cursor at 0, is always recorded. Later an answer with no
      // sequence, events or pending requests means that the log is empty although earlier entries
      // were read, and the cursor starts again from 0.
      const bool worth_recording = state.cursor == 0 || snapshot->latest_sequence != 0 || !snapshot->events.empty() ||
                                   !snapshot->pending_requests.empty();
      if (worth_recording) {
        // Taken before the snapshot is moved into the recording call.
        const bool nothing_pending = snapshot->pending_requests.empty();
        auto recorded = co_await persist_approval_snapshot(std::move(*snapshot), product,
                                                           road.execution->approval_decisions, state);
        if (recorded) {
          failures = 0;
          drained = state.cursor == 0 && nothing_pending;
        } else {
          // Capped so that the counter can't wrap round. The equality test below logs when the
          // count passes the limit, and not on every failure after it.
          failures = std::min(failures + 1, 255U);
          if (failures == static_cast<unsigned>(road.waits.failure_limit)) {
            write_line("recursive completion " + id_text + " approvals could not be recorded: " + recorded.error());
          }
          drained = false;
        }
      } else {
        state.cursor = 0;
        state.completion_call.reset();
        drained = true;
      }
    } else if (snapshot.error().remote_status() == 404) {
      drained = true;
    } else {
      failures = std::min(failures + 1, 255U);
      if (failures == static_cast<unsigned>(road.waits.failure_limit)) {
        write_line("recursive completion " + id_text + " approvals could not be read: " + snapshot.error().to_string());
      }
      drained = false;
    }
    if (failures >= static_cast<unsigned>(road.waits.failure_limit)) gave_up = true;
    // Failing closed matters only while the provider runs, since its requests can then no longer
    // be recorded. After the end the passes only drain.
    if (gave_up && !provider_ended) co_await fail_closed(client, thread.id, interaction.id, completion);
    // The deadline bounds the wait. A log that never drains, or can't be read, stops holding the
    // observer once approval_drain has passed since the end was first seen.
    if (provider_ended && (drained || std::chrono::steady_clock::now() - *ended_at >= road.waits.approval_drain)) {
      // Repeats until the remaining approvals are closed, because returning earlier would leave
      // requests open that nobody can answer any more. The failures are logged at 1, 20, 40 and so
      // on.
      for (;;) {
        auto closed = co_await storage::sqlite::child_completions::abort_unanswerable_child_approvals(
            product.store(), interaction.id, product::service::now());
        if (closed) co_return;
        ++close_failures;
        if (close_failures == 1 || close_failures % 20 == 0) {
          write_line("recursive completion " + id_text +
                     " unanswerable approvals could not be closed: " + closed.error().display());
        }
        co_await observe_pause(road.waits.poll * static_cast<int>(std::min<std::uint32_t>(close_failures, 10)));
      }
    }
    if (gave_up && !provider_ended) {
      co_await observe_pause(road.waits.approval_give_up_pause);
    } else if (failures == 0) {
      co_await observe_pause(road.waits.poll);
    } else {
      co_await observe_pause(backed_off(road.waits.poll, static_cast<int>(std::min(failures, 10U))));
    }
  }
}

}  // namespace

// Stops a provider whose node was stopped or failed elsewhere. Other lifecycles are left alone,
// and a failed read is ignored because await_provider_end calls this again after its next wait.
asio::awaitable<void> cancel_if_terminal(const runtime::RuntimeClient& client, std::int64_t session_id,
                                         std::int64_t completion_id) {
  auto reading = runtime::completion_current(client, graph::NodeId::unchecked(completion_id));
  auto current = co_await std::move(reading);
  if (!current) co_return;
  if (current->lifecycle == Lifecycle::stopped || current->lifecycle == Lifecycle::failed) {
    co_await cancel_ignoring(client, session_id, completion_id);
  }
}

// Waits in long polls until the provider reports this completion as ended, or the service answers
// with an error status. Local errors never end the wait; at the limit they only cause a
// cancellation.
asio::awaitable<std::expected<json::SharedValue, runtime::RuntimeError>> await_provider_end(
    std::chrono::milliseconds base, const runtime::RuntimeClient& client, std::int64_t session_id,
    std::int64_t completion_id, int failure_limit) {
  const std::int64_t wait_ms = runtime::invoked_completion_wait_ms(client);
  int failures = 0;
  for (;;) {
    auto observing = runtime::observe_invoked_completion(client, session_id, completion_id, wait_ms);
    auto answer = co_await std::move(observing);
    if (answer) {
      const auto running = answer->is_object() ? answer->find("running") : answer->end();
      // Goes straight to the next request without a pause, because the request itself takes a wait
      // time. The graph check in between lets a stop on the graph reach a provider that is still
      // running.
      if (answer->is_object() && running != answer->end() && running->is_boolean() && running->get<bool>()) {
        failures = 0;
        co_await cancel_if_terminal(client, session_id, completion_id);
        continue;
      }
      const auto id = answer->is_object() ? answer->find("completionId") : answer->end();
      // An answer counts as the end only if it names this completion. Anything else raises the
      // count and backs off, but only the error path further down compares the count with the
      // limit.
      if (answer->is_object() && id != answer->end() && id->is_number_integer() &&
          id->get<std::int64_t>() == completion_id) {
        co_return json::SharedValue(std::move(*answer));
      }
      ++failures;
      co_await observe_pause(backed_off(base, failures));
      continue;
    }
    // A timeout is the ordinary result of a long poll with nothing to report, so it clears the
    // count as a running answer does.
    if (answer.error().is_timeout()) {
      failures = 0;
      co_await cancel_if_terminal(client, session_id, completion_id);
      continue;
    }
    // The service did answer, with an error status, so asking again is pointless. The provider
    // observer drops the result and treats this as an end as well.
    if (answer.error().remote_status()) co_return std::unexpected(std::move(answer.error()));
    ++failures;
    // At the limit the provider is cancelled and the count starts again from 0. The loop still
    // waits for an answer, because a cancellation isn't yet an end.
    if (failures >= failure_limit) {
      write_line("recursive completion " + std::to_string(completion_id) +
                 " provider could not be observed; cancelling it: " + answer.error().to_string());
      co_await cancel_ignoring(client, session_id, completion_id);
      failures = 0;
      continue;
    }
    co_await observe_pause(backed_off(base, failures));
  }
}

void spawn_recursive_completion_observers(const asio::any_io_executor& executor, ChildRoad road, product::Thread thread,
                                          product::Interaction interaction, runtime::PreparedInteraction prepared,
                                          std::string permission_origin_digest,
                                          std::optional<CompletionBrokerLease> lease,
                                          std::optional<std::int64_t> attempt_id) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const RunningChildProviders running = road.running ? *road.running : RunningChildProviders();
  // The child is registered before the coroutines are spawned, so its entry exists before the
  // signal made below can be released.
  running.insert(interaction.id, thread.id);
  const graph::NodeId completion = prepared.graph_node_id;
  asio::co_spawn(executor, approval_observer(road, thread, interaction, ended, completion), asio::detached);
  std::shared_ptr<CompletionObservationGuard> guard;
  // The channel is put under supervision before the graph observer is spawned, so it's open by the
  // time this function returns.
  if (road.observations) {
    guard = std::make_shared<CompletionObservationGuard>(road.observations->supervise(completion.value()));
  }
  asio::co_spawn(executor,
                 graph_observer(road, interaction, thread, prepared, permission_origin_digest, std::move(guard)),
                 asio::detached);
  std::optional<ProviderEndSignal> signal;
  // The flag can be moved because the approval observer already holds its own copy of the pointer.
  signal.emplace(std::move(ended), running, interaction.id);
  // Spawned last because it takes prepared, road and the lease by move, while the two observers
  // above were given copies.
  asio::co_spawn(executor,
                 provider_observer(attempt_id, std::move(prepared), std::move(road), std::move(lease),
                                   std::move(signal), thread.id, interaction.id),
                 asio::detached);
}

}  // namespace vostrek::app_server::runs
