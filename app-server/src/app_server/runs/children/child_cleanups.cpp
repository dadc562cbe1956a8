/*
 * Runs the retry loops that bring a child's product records and graph node to an end after its
 * launch was refused or its start failed. The refused-launch task rereads the stored state on each
 * pass, so a pass can resume where an earlier one stopped. The failed-start task instead goes
 * through a fixed chain of steps, most of them repeated until they succeed, and passes the
 * terminal graph state on to settlement. Both pause between tries for the road's retry wait, and
 * both return at once when the road has no runtime.
 */
#include "app_server/runs/children/child_cleanups.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/children/child_observers.h"
#include "app_server/runs/children/child_settlement.h"
#include "app_server/runs/children/completion_record.h"
#include "app_server/runs/run_error.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/harness/invoked_cancellation.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace executions = storage::sqlite::completion_executions;
using Lifecycle = graph::CompletionLifecycle;
using storage::CompletionExecutionPhase;

std::string ChildStartFailure::code() const {
  switch (kind) {
    case Kind::activation:
      return "capability_activation_failed";
    case Kind::admission:
      return category;
    case Kind::provider_start:
      return "provider_start_failed";
  }
  // Reached only if kind holds a value outside the enumerators.
  return category;
}

namespace {

// Waits on a timer of the coroutine's own executor, which suspends the task without blocking a
// thread.
asio::awaitable<void> cleanup_pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// done means that this task has nothing left to do, which includes finding that the child belongs
// to someone else. not_done and an error both lead to another pass after the pause; only the error
// is written out.
enum class Pass { done, not_done };

// One pass of the refused-launch cleanup, or its failure.
asio::awaitable<std::expected<Pass, RunError>> fail_refused_launch(const ChildRoad& road, const product::Thread& thread,
                                                                   const product::Interaction& interaction,
                                                                   std::int64_t completion_id) {
  const runtime::RuntimeClient& client = *road.road.runtime;
  const auto& store = road.road.product->store();
  const auto node = graph::NodeId::unchecked(completion_id);
  auto execution = co_await store.get_completion_execution(interaction.id);
  if (!execution) co_return std::unexpected(RunError::from(std::move(execution.error())));
  // An execution in either phase has gone past the point this cleanup covers, so the child is left
  // alone.
  if (*execution && ((*execution)->phase == CompletionExecutionPhase::launching ||
                     (*execution)->phase == CompletionExecutionPhase::attached)) {
    co_return Pass::done;
  }
  auto fresh = co_await product::get_interaction(*road.road.product, interaction.id);
  if (!fresh) co_return std::unexpected(RunError::from(std::move(fresh.error())));
  bool graph_side_only = false;
  // Recognises the product failure an earlier pass has written. If pass one failed the interaction
  // but the graph call did not go through, pass two lands here and goes straight to the graph
  // half. A failure with other text, or for another node, matches neither branch's condition for
  // going on and ends the cleanup.
  if (fresh->completion_status == product::RunStatus::failed && fresh->graph_node_id == completion_id &&
      fresh->completion_error == "preparation_failed") {
    graph_side_only = true;
  } else if (fresh->completion_status != product::RunStatus::not_started &&
             fresh->completion_status != product::RunStatus::submitted) {
    co_return Pass::done;
  }
  if (!graph_side_only) {
    VOSTREK_CO_TRY(current, runtime::completion_current(client, node), RunError::from);
    // A node that succeeded must not have its product side marked as failed.
    if (current->lifecycle == Lifecycle::succeeded) co_return Pass::done;
    const bool active = current->lifecycle == Lifecycle::active;
    // A node that is already terminal keeps its own reason, so both sides name the same cause; the
    // fixed text serves an active node or one without a reason.
    std::string reason = active ? "preparation_failed" : current->safe_reason.value_or("preparation_failed");
    // The graph failure is marked pending only while the node is active, because only then does
    // the second half below still have to fail it and confirm.
    executions::UnlaunchedChildFailure failure{.interaction_id = interaction.id,
                                               .graph_node_id = completion_id,
                                               .harness_configuration_name = thread.harness_configuration_name,
                                               .safe_reason = std::move(reason),
                                               .settled_at = completion_timestamp(),
                                               .mark_graph_failure_pending = active};
    auto failed = co_await executions::fail_unlaunched_recursive_child(store, std::move(failure));
    if (!failed) co_return std::unexpected(RunError::from(std::move(failed.error())));
    // False means the store did not fail the interaction, so the graph node must not be failed
    // either.
    if (!*failed) {
      write_line("recursive completion " + std::to_string(completion_id) + " refused-launch cleanup left interaction " +
                 std::to_string(interaction.id.value) + " to its owner");
      co_return Pass::done;
    }
    if (!active) co_return Pass::done;
  }
  // Read afresh, since the node may have ended during the store write, and the graph-only path has
  // not read it at all.
  VOSTREK_CO_TRY(current, runtime::completion_current(client, node), RunError::from);
  if (current->lifecycle == Lifecycle::active) {
    // The key depends only on the interaction, so each pass sends the same one: interaction 42
    // gives "recursive-launch-refused:42".
    auto failing = runtime::fail_graph_completion(
        client, node, "recursive-launch-refused:" + std::to_string(interaction.id.value), "preparation_failed");
    auto failed = co_await std::move(failing);
    // Not returned as an error, because the reread below decides: the node may have become
    // terminal even though the call reported a failure.
    if (!failed) {
      write_line("recursive completion " + std::to_string(completion_id) +
                 " refused-launch graph retry: " + failed.error().to_string());
    }
    VOSTREK_CO_TRY(reread, runtime::completion_current(client, node), RunError::from);
    if (reread->lifecycle == Lifecycle::active) co_return Pass::not_done;
  }
  // The node is known to be terminal here. Confirming any sooner would record the graph failure as
  // finished while the node was still active.
  auto confirmed = co_await executions::confirm_refused_child_graph_failure(store, interaction.id);
  if (!confirmed) co_return std::unexpected(RunError::from(std::move(confirmed.error())));
  co_return Pass::done;
}

// Takes its arguments by value because the detached task outlives the call that spawned it;
// references to the caller's objects would dangle after the first suspension.
asio::awaitable<void> refused_launch_cleanup(ChildRoad road, product::Thread thread, product::Interaction interaction,
                                             std::int64_t completion_id) {
  if (!road.road.runtime) co_return;
  for (;;) {
    auto pass = co_await fail_refused_launch(road, thread, interaction, completion_id);
    if (pass && *pass == Pass::done) co_return;
    if (!pass) {
      // Named as the client would be answered: its body's "error" text.
      const std::string text = pass.error().answer().message;
      write_line("recursive completion " + std::to_string(completion_id) + " refused-launch cleanup retry: " + text);
    }
    co_await cleanup_pause(road.waits.retry);
  }
}

// The order matters: settlement needs the terminal state from the first loop, and the preparation
// is discarded last because settlement still uses it. The loops have no limit on tries, so a step
// that keeps failing holds back all those after it.
asio::awaitable<void> failed_start_cleanup(ChildRoad road, product::Thread thread, product::Interaction interaction,
                                           runtime::PreparedInteraction prepared, std::string digest,
                                           ChildStartFailure failure, std::optional<std::int64_t> attempt_id) {
  if (!road.road.runtime) co_return;
  const runtime::RuntimeClient& client = *road.road.runtime;
  const graph::NodeId node = prepared.graph_node_id;
  const std::string id_text = std::to_string(node.value());
  const std::string key = "recursive-provider-start:" + std::to_string(interaction.id.value);
  graph::CompletionState terminal_state;
  for (;;) {
    auto failing = runtime::fail_graph_completion(client, node, key, failure.code());
    auto failed = co_await std::move(failing);
    // Only logged: the read that follows decides whether to go on, so a failed call does no harm
    // if the node has already ended.
    if (!failed)
      write_line("recursive completion " + id_text + " start-failure graph retry: " + failed.error().to_string());
    auto reading = runtime::completion_current(client, node);
    auto current = co_await std::move(reading);
    if (!current) {
      write_line("recursive completion " + id_text +
                 " start-failure current read retry: " + current.error().to_string());
      co_await cleanup_pause(road.waits.retry);
      continue;
    }
    // The next round sends the failure again under the same key before it reads the state once
    // more.
    if (current->lifecycle == Lifecycle::active) {
      co_await cleanup_pause(road.waits.retry);
      continue;
    }
    terminal_state = std::move(*current);
    break;
  }
  // A false result repeats the settlement with the same terminal state; the graph is not read
  // again in this loop.
  while (
      !co_await settle_terminal_recursive_child(road, client, interaction, thread, prepared, digest, terminal_state)) {
    co_await cleanup_pause(road.waits.retry);
  }
  // Activation and admission failures skip the cancellation. After a failed provider start it must
  // succeed before the attempt is ended below.
  if (failure.kind == ChildStartFailure::Kind::provider_start) {
    for (;;) {
      auto cancelling = runtime::cancel_invoked_completion(client, thread.id, node.value());
      auto cancelled = co_await std::move(cancelling);
      if (cancelled) break;
      write_line("recursive completion " + id_text +
                 " start-failure cancellation retry: " + cancelled.error().to_string());
      co_await cleanup_pause(road.waits.retry);
    }
  }
  // Without an attempt ID there is nothing to end. The result of the wait is discarded, so the
  // attempt is ended whether or not the provider was seen to finish.
  if (attempt_id) {
    (void)co_await await_provider_end(road.waits.provider_base, client, thread.id, node.value(),
                                      road.waits.failure_limit);
    co_await end_child_attempt(road, client, interaction.id, *attempt_id);
  }
  for (;;) {
    auto discarding = runtime::discard_prepared(client, prepared);
    auto discarded = co_await std::move(discarding);
    if (discarded) co_return;
    write_line("recursive completion " + id_text + " start-failure discard retry: " + discarded.error().to_string());
    co_await cleanup_pause(road.waits.retry);
  }
}

}  // namespace

// Returns without waiting for the cleanup. With asio::detached nobody receives the outcome, so an
// exception that escaped the task would end its retries unnoticed.
void spawn_refused_launch_cleanup(const asio::any_io_executor& executor, ChildRoad road, product::Thread thread,
                                  product::Interaction interaction, std::int64_t completion_id) {
  asio::co_spawn(executor,
                 refused_launch_cleanup(std::move(road), std::move(thread), std::move(interaction), completion_id),
                 asio::detached);
}

// Moves everything into the coroutine's own parameters, so the caller need not keep any of it
// alive.
void spawn_failed_recursive_start_cleanup(const asio::any_io_executor& executor, ChildRoad road, product::Thread thread,
                                          product::Interaction interaction, runtime::PreparedInteraction prepared,
                                          std::string permission_origin_digest, ChildStartFailure failure,
                                          std::optional<std::int64_t> attempt_id) {
  asio::co_spawn(executor,
                 failed_start_cleanup(std::move(road), std::move(thread), std::move(interaction), std::move(prepared),
                                      std::move(permission_origin_digest), std::move(failure), attempt_id),
                 asio::detached);
}

}  // namespace vostrek::app_server::runs
