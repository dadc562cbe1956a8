/*
 * Carries a child's end into the product database in two separate halves. The first settles the
 * execution from the terminal graph state, as accepted with its output or as failed with a reason.
 * The second ends the attempt and then reconciles its lease. The store can refuse to end an
 * attempt, in which case the second half pauses and tries again, whereas a failed settlement is
 * only reported to the caller.
 */
#include "app_server/runs/children/child_settlement.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/children/completion_record.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/storage/sqlite/runs/child_completions.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace children = storage::sqlite::child_completions;

namespace {

// The pause between tries, held on a timer so that no thread is blocked while a retry loop waits.
asio::awaitable<void> settle_pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The lifecycle as a JSON value, for the log line.
std::string lifecycle_json(graph::CompletionLifecycle lifecycle) {
  return "\"" + std::string(graph::to_string(lifecycle)) + "\"";
}

std::string completion_text(const runtime::PreparedInteraction& prepared) {
  return std::to_string(prepared.graph_node_id.value());
}

// The output, read until the graph server has it.
asio::awaitable<nlohmann::json> read_output(const ChildRoad& road, const runtime::RuntimeClient& runtime,
                                            const runtime::PreparedInteraction& prepared) {
  for (;;) {
    // Two levels are checked: whether the read worked, and whether it found an output. A missing
    // output is no failure here, since a completion can be seen as succeeded before its output is
    // readable. Both cases write their own line, pause and read again, without limit.
    auto reading = runtime::completion_output(runtime, prepared.graph_node_id);
    auto output = co_await std::move(reading);
    if (output && *output) co_return std::move(**output);
    if (output) {
      write_line("recursive completion " + completion_text(prepared) +
                 " succeeded before its output receipt was readable");
    } else {
      write_line("recursive completion " + completion_text(prepared) +
                 " output receipt read failed: " + output.error().to_string());
    }
    co_await settle_pause(road.waits.retry);
  }
}

}  // namespace

// Returns false when the store refuses the settlement and does not retry, so trying again is up to
// the caller. The state passed in must already be terminal: any lifecycle other than succeeded,
// active included, takes the failed branch. The reference parameters must stay alive until the
// coroutine ends.
asio::awaitable<bool> settle_terminal_recursive_child(const ChildRoad& road, const runtime::RuntimeClient& runtime,
                                                      const product::Interaction& interaction,
                                                      const product::Thread& thread,
                                                      const runtime::PreparedInteraction& prepared,
                                                      const std::string& permission_origin_digest,
                                                      const graph::CompletionState& terminal) {
  const auto& store = road.road.product->store();
  std::expected<void, storage::StorageError> settled;
  if (terminal.lifecycle == graph::CompletionLifecycle::succeeded) {
    // The output comes first because the accepted record is written together with it; until it can
    // be read, the execution stays unsettled and this call does not return.
    nlohmann::json output = co_await read_output(road, runtime, prepared);
    // The configuration name and the digests come from the prepared interaction, so the record
    // names what the child was launched with.
    children::ChildBinding child{
        .interaction_id = interaction.id,
        .permission_origin_digest = permission_origin_digest,
        .graph_completion_id = prepared.graph_node_id.value(),
        .harness_configuration_name = prepared.harness_configuration_name,
        .harness_configuration_digest = prepared.harness_configuration_digest,
        .effective_execution_digest = prepared.effective_execution_digest,
        .permission_receipt_json = runtime::effective_permission_receipt_text(prepared.effective_permission_receipt)};
    settled = co_await children::finalize_completion_execution_accepted(
        store, std::move(child), json::SharedValue(std::move(output)), completion_timestamp());
  } else {
    // A terminal state without a safe reason is recorded as "completion_failed", so the store is
    // always given a reason.
    std::string reason = terminal.safe_reason.value_or("completion_failed");
    // Unlike the accepted branch, this one takes the configuration name from the thread and needs
    // nothing from the prepared interaction.
    settled = co_await children::finalize_completion_execution_failed(store, interaction.id, permission_origin_digest,
                                                                      thread.harness_configuration_name,
                                                                      std::move(reason), completion_timestamp());
  }
  if (!settled) {
    write_line("recursive completion " + completion_text(prepared) + " " + lifecycle_json(terminal.lifecycle) +
               " settlement could not be projected: " + settled.error().display());
    co_return false;
  }
  co_return true;
}

// Loops until the store accepts the end, so returning means it is recorded. The attempt is found
// by its interaction; attempt_id serves only the log line.
asio::awaitable<void> finish_child_attempt(const product::ProductService& product, const ChildWaits& waits,
                                           product::InteractionId interaction_id, std::int64_t attempt_id) {
  for (;;) {
    // The timestamp is taken anew on each try, so the recorded time is that of the try that
    // succeeded and not of the first one.
    auto ended =
        co_await children::end_completion_execution_attempt(product.store(), interaction_id, completion_timestamp());
    if (ended) co_return;
    write_line("recursive completion attempt " + std::to_string(attempt_id) +
               " waits for settlement before it ends: " + ended.error().display());
    // The line and the pause repeat for as long as the store refuses, for instance while the
    // execution is not yet settled.
    co_await settle_pause(waits.retry);
  }
}

// Takes the same two closing steps as a child resumed at start-up, but finds its reconciler
// through the road's execution service.
asio::awaitable<void> end_child_attempt(const ChildRoad& road, const runtime::RuntimeClient& runtime,
                                        product::InteractionId interaction_id, std::int64_t attempt_id) {
  co_await finish_child_attempt(*road.road.product, road.waits, interaction_id, attempt_id);
  // Runs after the attempt has ended, because the reconciliation concerns the lease of an ended
  // attempt.
  const bool settled = co_await reconcile_terminal_execution_lease(*road.road.product, runtime, attempt_id);
  // Both the execution service and its reconciler may be absent; the lease is then left as it is,
  // with no error raised.
  if (!settled && road.execution && road.execution->reconciler) road.execution->reconciler->schedule();
}

}  // namespace vostrek::app_server::runs
