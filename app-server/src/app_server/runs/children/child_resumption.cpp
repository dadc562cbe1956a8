/*
 * Finishes children whose attempt was still open when the process stopped. One successful read of
 * the store gives the list, and each child then runs in a task of its own: probe the provider,
 * wait if it may still run, end the attempt, then reconcile the lease. The tasks share a counter,
 * and the outer coroutine returns when it reaches zero.
 */
#include "app_server/runs/children/child_resumption.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/children/child_observers.h"
#include "app_server/runs/children/child_settlement.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/harness/invoked_completions.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/child_completions.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace children = storage::sqlite::child_completions;

namespace {

// Suspends only the calling coroutine, on its own executor, so the other children go on meanwhile.
asio::awaitable<void> resume_pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the probe's answer says the provider has ended.
bool provider_ended(const runtime::RuntimeResult<nlohmann::json>& probe, std::int64_t completion_id) {
  // An error carrying a remote status means the harness did answer, which counts as ended; an
  // error without one, such as a time-out, proves nothing, so the caller goes on waiting.
  if (!probe) return probe.error().remote_status().has_value();
  const auto& answer = *probe;
  if (!answer.is_object()) return false;
  const auto running = answer.find("running");
  // For completion 42, {"completionId": 42} counts as ended, while {"running": true,
  // "completionId": 42} and {} do not. A missing or non-boolean "running" leaves the decision to
  // the id.
  if (running != answer.end() && running->is_boolean() && running->get<bool>()) return false;
  const auto id = answer.find("completionId");
  return id != answer.end() && id->is_number_integer() && id->get<std::int64_t>() == completion_id;
}

// Everything is taken by value because the coroutine runs as a detached task; its frame must own
// what it uses across suspensions.
asio::awaitable<void> resume_child(product::ProductService product, runtime::RuntimeClient client,
                                   std::optional<ExecutionLeaseReconciler> reconciler, ChildWaits waits,
                                   children::UnwindingChild child) {
  // The five-second window is set on a copy, so it bounds the probe alone and the longer wait
  // below keeps the client's own window.
  runtime::RuntimeClient probing = client;
  probing.harness_observation_window = std::chrono::seconds(5);
  auto asking = runtime::observe_invoked_completion(probing, child.thread_id, child.graph_completion_id, 1);
  auto probe = co_await std::move(asking);
  // A configuration error skips the wait altogether, and the attempt is ended without an answer
  // from the provider.
  const bool configuration_refused = !probe && probe.error().get_if<runtime::RuntimeError::Configuration>();
  if (!configuration_refused && !provider_ended(probe, child.graph_completion_id)) {
    (void)co_await await_provider_end(waits.provider_base, client, child.thread_id, child.graph_completion_id,
                                      waits.failure_limit);
  }
  const product::InteractionId child_interaction{child.interaction_id};
  // This returns only once the store has recorded the end of the attempt, so the lease below is
  // never looked at while the attempt is still open.
  co_await finish_child_attempt(product, waits, child_interaction, child.attempt_id);
  const bool settled = co_await reconcile_terminal_execution_lease(product, client, child.attempt_id);
  // A lease that could not be settled now is left to the reconciler; without one, nothing further
  // is tried here.
  if (!settled && reconciler) reconciler->schedule();
}

}  // namespace

asio::awaitable<void> resume_unwinding_children_until_ended(product::ProductService product,
                                                            runtime::RuntimeClient runtime,
                                                            std::optional<ExecutionLeaseReconciler> reconciler,
                                                            ChildWaits waits, std::chrono::milliseconds read_retry) {
  std::vector<children::UnwindingChild> unwinding;
  for (;;) {
    // Only a successful read leaves the loop, so an empty list really means that no child is
    // unwinding and not that the store was unreadable.
    auto read = co_await children::unwinding_recursive_attempts(product.store());
    if (read) {
      unwinding = std::move(*read);
      break;
    }
    write_line("could not read recursive children still unwinding after restart; retrying: " + read.error().display());
    co_await resume_pause(read_retry);
  }
  if (unwinding.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // Each child in a task of its own; the set is drained by counting.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(unwinding.size());
  // The completion handler runs whether the task returned or threw, so a failing child still
  // lowers the count and cannot keep the loop below from ending. Each handler shares ownership of
  // the counter, which therefore outlives this coroutine if it is destroyed first.
  for (const auto& child : unwinding) {
    asio::co_spawn(executor, resume_child(product, runtime, reconciler, waits, child),
                   [remaining](const std::exception_ptr&) { remaining->fetch_sub(1); });
  }
  while (remaining->load() > 0) co_await resume_pause(std::chrono::milliseconds(20));
}

}  // namespace vostrek::app_server::runs
