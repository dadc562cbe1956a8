/*
 * Settles at start-up what the previous process left unfinished, in one awaited sequence of store
 * passes with the graph-side work in the middle. An interaction that fails to settle is sorted by
 * how final its error is and by the input stored for it, and is then kept, retried, ended or
 * quarantined. Children to retry collect in one list, filled through a borrowed reference and
 * given to a background task only at the end. A store failure stops the sequence where it happens.
 * Cancelling completions blocked on approvals runs in detached tasks that the sequence does not
 * wait for.
 */
#include "app_server/runs/recovery/interrupted_work.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/records/product_records.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/records/run_status.h"
#include "app_server/runs/queued_run_pause.h"
#include "app_server/runs/recovery/interrupted_interaction.h"
#include "app_server/runs/recovery/reconciliation_errors.h"
#include "app_server/runs/recovery/recursive_child_settlement.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/harness/invoked_cancellation.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/interrupted_work.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs::recovery {

namespace {

namespace asio = boost::asio;
namespace moves = storage::sqlite::interaction_moves;
namespace work = storage::sqlite::interrupted_work;
using Passed = std::expected<void, StartupReconciliationError>;

void write_count(std::int64_t count, const std::string& before, const std::string& after) {
  // A count of zero prints nothing. A count of 3 in the agents' children pass prints "marked 3
  // interrupted result(s) as agents' children".
  if (count > 0) write_line(before + std::to_string(count) + after);
}

std::string submitted_input_text(const StartupReconciliationError& error, bool bound) {
  // A bound message already has a graph node, so its text asks for the mismatch to be resolved
  // before sending again. An unbound one may simply be sent again.
  if (bound) {
    return std::string(recovery_text::provenance_before) + error.to_string() +
           std::string(recovery_text::provenance_after);
  }
  return std::string(recovery_text::unbound_before) + error.to_string() + std::string(recovery_text::unbound_after);
}

// The step's state: the store, the runtime client and the children kept
// for the retry task.
struct Pass {
  const storage::sqlite::SqliteProductStore& store;
  const runtime::RuntimeClient& runtime;
  const permissions::PermissionCatalog& catalog;
  // The list belongs to reconcile_interrupted_work and must outlive the pass. A const Pass can
  // still append to it, because constness does not reach through the reference.
  std::vector<product::InteractionId>& retry;
};

// Step 8 of one interaction: the quarantine, or the terminal failure of a
// message whose submitted inputs the graph cannot account for.
async::Awaitable<Passed> quarantine(const Pass& pass, const product::Interaction& interaction,
                                    const StartupReconciliationError& error, bool submitted_inputs) {
  const std::string id = interaction.id.to_string();
  write_line("quarantining interrupted interaction " + id + " after reconciliation failure: " + error.to_string());
  // The harness name is read before anything is written, so a failed read returns with the row as
  // it was.
  auto harness = co_await thread_harness(pass.store, interaction);
  if (!harness) co_return std::unexpected(store_error(std::move(harness.error())));
  const bool bound = interaction.graph_node_id.has_value();
  // Submitted inputs fail for good if a stop was requested, the error is permanent or no node is
  // bound. A bound message with no stop and a transient error meets none of the three and is held
  // by the next branch instead.
  if (submitted_inputs && (interaction.stop_requested || error.permanent() || !bound)) {
    auto failed = co_await moves::fail_interrupted_submitted_input(pass.store, interaction.id, std::move(*harness),
                                                                   submitted_input_text(error, bound));
    if (!failed) co_return std::unexpected(store_error(std::move(failed.error())));
    co_return Passed{};
  }
  if (submitted_inputs) {
    auto held = co_await work::quarantine_interrupted_submitted_input(pass.store, interaction.id, std::move(*harness),
                                                                      error.quarantine_text());
    if (!held) co_return std::unexpected(store_error(std::move(held.error())));
    co_return Passed{};
  }
  // Only an interaction without submitted inputs gets this far. It fails with the error's
  // quarantine text, not with one of the sentences about a restored draft.
  auto failed = co_await moves::fail_interaction_completion(pass.store, interaction.id, std::move(*harness),
                                                            error.quarantine_text());
  if (!failed) co_return std::unexpected(store_error(std::move(failed.error())));
  co_return Passed{};
}

// Step 4 for one interaction: settled, kept, handed to the retry, or
// quarantined. Only a store failure is an error.
async::Awaitable<Passed> handle_interrupted(const Pass& pass, const product::Interaction& interaction) {
  auto settling = reconcile_interrupted_interaction(pass.store, pass.runtime, pass.catalog, interaction);
  auto settled = co_await std::move(settling);
  if (settled) co_return Passed{};
  const StartupReconciliationError error = std::move(settled.error());
  const std::string id = interaction.id.to_string();

  // A run already marked interrupted needs no write to stay resumable, so a transient error ends
  // here before any further store read. A permanent error goes on to the decisions below.
  if (interaction.completion_status == product::RunStatus::interrupted && !error.permanent()) {
    write_line("keeping interrupted run " + id +
               " for the user's Resume after startup reconciliation failed: " + error.to_string());
    co_return Passed{};
  }

  auto leased =
      co_await storage::sqlite::action_invocations::invocation_requires_graph_lease(pass.store, interaction.id);
  if (!leased) co_return std::unexpected(store_error(std::move(leased.error())));
  auto input = co_await pass.store.interaction_input(interaction.id);
  if (!input) co_return std::unexpected(store_error(std::move(input.error())));
  // The stored input gives three cases. No input leaves both flags false, an input with an empty
  // list sets identified, and an input with entries sets submitted_inputs; the two are never true
  // together.
  const bool identified = *input && (*input)->submitted_inputs.empty();
  const bool submitted_inputs = *input && !(*input)->submitted_inputs.empty();
  const bool stop = interaction.stop_requested;

  // This covers a message with no stored input. The move may answer false, and the interaction
  // then goes on to the child and lease checks as if this branch had not been tried.
  if (!stop && !*input && !error.permanent()) {
    auto moved =
        co_await moves::interrupt_unidentified_message(pass.store, interaction.id, std::string(recovery_text::resume));
    if (!moved) co_return std::unexpected(store_error(std::move(moved.error())));
    if (*moved) {
      write_line("keeping interrupted message " + id +
                 " for the user's Resume after a transient startup reconciliation failure: " + error.to_string());
      co_return Passed{};
    }
  }

  auto child = co_await storage::sqlite::action_invocations::is_agent_invoked_child(pass.store, interaction.id);
  if (!child) co_return std::unexpected(store_error(std::move(child.error())));

  // A stop request, submitted inputs or a permanent error each rule out preserving. For example,
  // an input with an empty list and a transient error is preserved even without a lease, while an
  // interaction with no input needs the lease.
  const bool preserve = !stop && !submitted_inputs && !error.permanent() && (identified || *leased);
  if (preserve) {
    // An interaction preserved for its lease alone gets no status change here; only an identified
    // one is moved to interrupted with the Resume text.
    if (identified) {
      auto moved = co_await moves::interrupt_identified_interaction(pass.store, interaction.id,
                                                                    std::string(recovery_text::resume));
      if (!moved) co_return std::unexpected(store_error(std::move(moved.error())));
    }
    // Only an agent's child is queued for the retry task. Other preserved interactions are left in
    // the store without one.
    if (*child) pass.retry.push_back(interaction.id);
    write_line("preserving interrupted recoverable interaction " + id +
               " after transient startup reconciliation failure: " + error.to_string());
    co_return Passed{};
  }

  // A child that cannot be preserved is ended through the graph and never reaches the quarantine
  // below. If the ending fails too, the child joins the retry list and start-up goes on.
  if (*child) {
    auto ending = try_end_agent_child(pass.store, pass.runtime, error, interaction.id);
    auto ended = co_await std::move(ending);
    if (!ended) {
      write_line("keeping interrupted recursive child " + id + " for a retry: " + ended.error().to_string());
      pass.retry.push_back(interaction.id);
    }
    co_return Passed{};
  }
  co_return co_await quarantine(pass, interaction, error, submitted_inputs);
}

// Steps 3 to 5: what needs the graph server and the harness.
async::Awaitable<Passed> settle_against_runtime(const Pass& pass) {
  VOSTREK_CO_TRY(restarted, reconcile_interrupted_recursive_completion_executions(pass.store, pass.runtime));
  write_count(static_cast<std::int64_t>(restarted->reconciled), "reconciled ",
              " launched recursive completion(s) without provider replay");
  // Kept children are the retry task's; this start leaves them alone.
  const std::set<product::InteractionId> kept(restarted->kept_for_retry.begin(), restarted->kept_for_retry.end());
  // The same ids serve twice: the list feeds the retry task, and the set makes the lookup in the
  // loop below cheap.
  pass.retry.insert(pass.retry.end(), restarted->kept_for_retry.begin(), restarted->kept_for_retry.end());

  auto interrupted = co_await work::interrupted_interactions(pass.store);
  if (!interrupted) co_return std::unexpected(store_error(std::move(interrupted.error())));
  for (const product::Interaction& interaction : *interrupted) {
    // Without this skip a kept child could be settled a second time here and be added to the retry
    // list twice.
    if (kept.contains(interaction.id)) continue;
    // An error from handle_interrupted is a store failure, so the loop stops and the remaining
    // interactions are not tried.
    if (auto handled = co_await handle_interrupted(pass, interaction); !handled) {
      co_return std::unexpected(std::move(handled.error()));
    }
  }

  auto failing = fail_refused_children_graph(pass.store, pass.runtime);
  const bool all_settled = co_await std::move(failing);
  // Refused children that could not all be settled do not hold up or fail the start-up; a separate
  // task takes them over.
  if (!all_settled) {
    const auto executor = co_await asio::this_coro::executor;
    spawn_refused_children_retry(executor, pass.store, pass.runtime);
  }
  co_return Passed{};
}

// The parameters are taken by value because the task outlives the call that starts it. A reference
// to the caller's runtime client could dangle at the first suspension.
asio::awaitable<void> cancel_blocked_completion(runtime::RuntimeClient runtime, std::int64_t thread_id,
                                                std::int64_t graph_completion_id, CancellationPacing pacing) {
  for (int attempt = 1; attempt <= pacing.attempts; ++attempt) {
    auto cancelling = runtime::cancel_invoked_completion(runtime, thread_id, graph_completion_id);
    auto cancelled = co_await std::move(cancelling);
    if (cancelled) co_return;
    // The harness answered: asking again would be answered the same.
    if (cancelled.error().get_if<runtime::RuntimeError::Remote>() != nullptr) co_return;
    // Only the first failure is logged, so a server that stays unreachable yields one line and not
    // one for each attempt.
    if (attempt == 1) {
      write_line(
          "recursive completion " + std::to_string(graph_completion_id) +
          " blocked on an approval could not be cancelled after restart; retrying: " + cancelled.error().to_string());
    }
    // With the default pacing the pauses grow from 250 ms to 500 ms and so on, reach the 2,500 ms
    // cap at attempt 10 and stay there. Twenty failed attempts wait 38.75 seconds in total, as the
    // last one is followed by a pause too.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min(pacing.unit * attempt, pacing.cap));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void spawn_approval_cancellation(const asio::any_io_executor& executor, runtime::RuntimeClient runtime,
                                 std::int64_t thread_id, std::int64_t graph_completion_id, CancellationPacing pacing) {
  // Detached means that no result comes back: the caller goes on at once, and giving up after the
  // last attempt is not reported.
  asio::co_spawn(executor, cancel_blocked_completion(std::move(runtime), thread_id, graph_completion_id, pacing),
                 asio::detached);
}

async::Awaitable<std::expected<void, StartupReconciliationError>> reconcile_interrupted_work(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient* runtime,
    const permissions::PermissionCatalog& catalog) {
  // 1. Queued runs, paused again: normally none are left.
  auto pausing = pause_queued_runs(store);
  if (auto paused = co_await std::move(pausing); !paused)
    co_return std::unexpected(store_error(std::move(paused.error())));

  // 2. Agents' children.
  auto marked = co_await work::mark_agent_children(store);
  if (!marked) co_return std::unexpected(store_error(std::move(marked.error())));
  write_count(*marked, "marked ", " interrupted result(s) as agents' children");

  // 3. to 5. Only with a runtime client.
  std::vector<product::InteractionId> retry;
  // A null runtime client skips the graph-side steps and leaves the retry list empty, while the
  // store passes before and after still run.
  if (runtime != nullptr) {
    const Pass pass{.store = store, .runtime = *runtime, .catalog = catalog, .retry = retry};
    if (auto settled = co_await settle_against_runtime(pass); !settled) {
      co_return std::unexpected(std::move(settled.error()));
    }
  }

  // 6. Pending approvals, the blocked children read before they are aborted.
  auto blocked = co_await work::approval_blocked_completions(store);
  if (!blocked) co_return std::unexpected(store_error(std::move(blocked.error())));
  auto aborted = co_await work::abort_pending_approvals_with_restart_recovery(
      store, std::string(recovery_text::approval), startup_timestamp());
  if (!aborted) co_return std::unexpected(store_error(std::move(aborted.error())));
  write_count(static_cast<std::int64_t>(*aborted), "marked ",
              " interrupted approval request(s) aborted during backend startup");
  // The tasks start only once the aborts have succeeded, as a failed abort returns above. Each one
  // gets its own copy of the runtime client.
  if (runtime != nullptr) {
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& pair : *blocked) {
      spawn_approval_cancellation(executor, *runtime, pair.thread_id, pair.graph_completion_id);
    }
  }

  // 7. Invocation results, by their invocation's kind.
  // Each record is built in a statement of its own: g++ 12 copies a braced
  // argument of an awaited call byte for byte.
  work::InvocationRecoveryTexts texts{.invocation = std::string(recovery_text::invocation),
                                      .resume = std::string(recovery_text::resume),
                                      .delegated = std::string(recovery_text::delegated),
                                      .legacy = std::string(recovery_text::legacy)};
  // The texts are moved into the call, and a failure passes through store_error like those of the
  // earlier passes, ending the sequence before ordinary runs are touched.
  VOSTREK_CO_TRY(recovered, work::recover_interrupted_action_invocations(store, std::move(texts)), store_error);
  write_count(*recovered, "reconciled ",
              " interrupted action invocation result(s), preserving leased results for source-pair recovery");

  // 8. Ordinary runs.
  work::OrdinaryRecovery recovery{.resume = std::string(recovery_text::resume),
                                  .follow_up = std::string(recovery_text::follow_up),
                                  .with_runtime = runtime != nullptr,
                                  .now = startup_timestamp()};
  // The pass is told whether a runtime client exists and gets both the Resume and the follow-up
  // sentence, so the choice between them is made inside it.
  VOSTREK_CO_TRY(ordinary, work::recover_interrupted_interactions(store, std::move(recovery)), store_error);
  write_count(*ordinary, "recovered ", " interrupted ordinary interaction(s) during backend startup");

  // 9. The children kept for a retry.
  if (runtime != nullptr && !retry.empty()) {
    // The retry task starts last, so an error in an earlier pass returns before it exists. Moving
    // the list is fine here because the Pass that borrowed it has already ended.
    const auto executor = co_await asio::this_coro::executor;
    spawn_interrupted_children_retry(executor, store, *runtime, catalog, std::move(retry));
  }
  co_return std::expected<void, StartupReconciliationError>{};
}

}  // namespace vostrek::app_server::runs::recovery
