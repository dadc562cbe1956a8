/*
 * Settles a requested Stop for runs still "submitted". The check in `stop_unstarted_stop` decides
 * whether such a Stop exists and, if so, spawns `settle_queued_stop` detached. That loop repeats
 * `stop_settle_pass` until a pass succeeds. A pass keeps no state from the one before: it rereads
 * the interaction, asks the graph server to stop the completion, and records the local outcome
 * after the graph's, so the two cannot be settled in the wrong order. When the graph refuses the
 * Stop, the completion's lifecycle there picks the local ending.
 */
#include "app_server/runs/stops.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/guarded_moves.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "graph/model/current.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::Interaction;
using product::InteractionId;
using product::RunStatus;

namespace {

using stop_PassResult = std::expected<void, std::string>;

// A request that already carries a `stop_error` is not live, so a pass that meets one ends without
// touching the run.
bool stop_live_stop(const Interaction& interaction) { return interaction.stop_requested && !interaction.stop_error; }

// The statuses that still lack an ending; any other status means some path has already recorded
// one.
bool stop_active(RunStatus status) {
  return status == RunStatus::submitted || status == RunStatus::running || status == RunStatus::waiting_for_approval;
}

// The durable local stop; a failure that another path already settled
// counts as done.
asio::awaitable<stop_PassResult> stop_local_stop(const product::ProductService& service, InteractionId id) {
  // The first failure's text is kept across the reread. If the move fails and the reread shows
  // "stopped", the pass succeeds; if it still shows "submitted", the original text goes back and
  // the loop tries again.
  auto stopped = co_await storage::sqlite::interaction_moves::finish_interaction_stopped(service.store(), id);
  if (stopped) co_return stop_PassResult{};
  const std::string failure = stopped.error().display();
  auto again = co_await product::get_interaction(service, id);
  if (!again) co_return std::unexpected(failure + "; reread failed: " + again.error().display());
  if (!stop_active(again->completion_status)) co_return stop_PassResult{};
  co_return std::unexpected(failure);
}

// Saves the output of a completion that succeeded before the Stop reached it. The output must name
// the expected node before anything is written.
asio::awaitable<stop_PassResult> stop_recover_accepted(const product::ProductService& service,
                                                       const runtime::RuntimeClient& client, InteractionId id,
                                                       graph::NodeId node) {
  auto output = co_await runtime::completion_output(client, node);
  if (!output) co_return std::unexpected("accepted output read failed: " + output.error().to_string());
  // An empty optional means the graph answered "completion_not_found". Here that contradicts the
  // "succeeded" lifecycle just read, so it counts as a failed pass and is retried.
  if (!*output) co_return std::unexpected(std::string("accepted output not yet readable"));
  const nlohmann::json& value = **output;
  // The checks run in this order because `at` throws on a missing key and `get` on a value of the
  // wrong type. For node 42, {"nodeId": 42} passes, while {"nodeId": "42"}, {} and an array are
  // refused.
  const auto* named = value.is_object() && value.contains("nodeId") ? &value.at("nodeId") : nullptr;
  if (named == nullptr || !named->is_number_integer() || named->get<std::int64_t>() != node.value()) {
    co_return std::unexpected("accepted output does not belong to graph node " + std::to_string(node.value()));
  }
  auto recovered =
      co_await storage::sqlite::interaction_moves::recover_interaction_accepted(service.store(), id, value);
  if (!recovered) co_return std::unexpected(recovered.error().display());
  // The move ran but did not apply. Failing the pass makes the next one reread the run, which ends
  // the loop if the run is no longer "submitted".
  if (!*recovered) co_return std::unexpected(std::string("run changed while its accepted result was recovered"));
  co_return stop_PassResult{};
}

// One try at settling. Success means settled or nothing left to settle, and ends the loop; an
// error text means try again after a pause.
asio::awaitable<stop_PassResult> stop_settle_pass(const RunStart& start, std::int64_t thread_id, InteractionId id) {
  const auto& service = *start.road.product;
  auto read = co_await product::get_interaction(service, id);
  if (!read) co_return std::unexpected(read.error().display());
  if (read->thread_id != thread_id || read->completion_status != RunStatus::submitted || !stop_live_stop(*read)) {
    co_return stop_PassResult{};
  }
  // Tested after the status check, so an already settled run ends the loop even while no runtime
  // is there.
  if (!start.road.runtime) co_return std::unexpected(std::string("Pellinorvaste runtime is unavailable"));
  const auto& client = *start.road.runtime;
  auto prepared = co_await product::prepared_invocation_node(service, id);
  if (!prepared) co_return std::unexpected(prepared.error().display());
  // The node of a prepared invocation goes before the one stored on the interaction. With neither,
  // the graph has no completion to stop and the local move is enough.
  const std::optional<std::int64_t> node_id = *prepared ? *prepared : read->graph_node_id;
  if (!node_id) co_return co_await stop_local_stop(service, id);
  const auto node = graph::NodeId::unchecked(*node_id);
  // The key depends on the interaction alone, so a retry after a lost answer names the same
  // operation as the first request.
  auto stop_call = runtime::stop_graph_completion(client, node, product_stop_key(id));
  auto stopping = co_await std::move(stop_call);
  if (stopping) co_return co_await stop_local_stop(service, id);
  const std::string stop_failure = stopping.error().to_string();
  // A failed Stop does not tell whether the completion is still going, so its current lifecycle is
  // read before anything local changes.
  auto current = co_await runtime::completion_current(client, node);
  if (!current) {
    co_return std::unexpected("graph Stop failed: " + stop_failure +
                              "; current read failed: " + current.error().to_string());
  }
  switch (current->lifecycle) {
    case graph::CompletionLifecycle::active:
      co_return std::unexpected("graph Stop failed: " + stop_failure);
    case graph::CompletionLifecycle::stopped:
      // The graph side is done, for example by an earlier pass whose answer was lost; the local
      // move is what remains.
      co_return co_await stop_local_stop(service, id);
    case graph::CompletionLifecycle::failed: {
      auto failing = fail_interaction_completion(service, id, read->harness_configuration_name.value_or("unknown"),
                                                 "The graph ended this run as Failed before its Stop landed.");
      auto failed = co_await std::move(failing);
      if (!failed) co_return std::unexpected(failed.error().display());
      co_return stop_PassResult{};
    }
    case graph::CompletionLifecycle::succeeded:
      co_return co_await stop_recover_accepted(service, client, id, node);
  }
  co_return stop_PassResult{};
}

asio::awaitable<product::ProductResult<bool>> stop_unstarted_stop(const RunStart& start, std::int64_t thread_id,
                                                                  InteractionId id) {
  const auto& service = *start.road.product;
  auto read = co_await product::get_interaction(service, id);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A run without any attempt counts as not running, so it can be settled here.
  const bool attempt_running =
      read->latest_attempt && read->latest_attempt->outcome == product::attempt_outcome::running;
  if (read->completion_status != RunStatus::submitted || !stop_live_stop(*read) || attempt_running) co_return false;
  auto key = co_await storage::sqlite::node_runs::node_run_key(service.store(), id);
  if (!key) co_return std::unexpected(product::ProductError::from(std::move(key.error())));
  if (!*key) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  // The loop takes `RunStart` by value and so owns its copy once the caller's reference is gone.
  // The true below says that the loop was started, not that the Stop is settled.
  asio::co_spawn(executor, settle_queued_stop(start, thread_id, id), asio::detached);
  co_return true;
}

}  // namespace

std::string product_stop_key(InteractionId id) { return "product-stop:" + id.to_string(); }

asio::awaitable<void> settle_queued_stop(RunStart start, std::int64_t thread_id, InteractionId id) {
  // Declared outside the loop so that the pause grows from one failed pass to the next.
  RetryDelay delay;
  for (;;) {
    auto passed = co_await stop_settle_pass(start, thread_id, id);
    if (passed) co_return;
    write_line("could not settle the Stop of queued run " + id.to_string() + "; retrying in " + delay.text() + ": " +
               passed.error());
    co_await delay.sleep_and_grow();
  }
}

asio::awaitable<product::ProductResult<bool>> try_settle_unstarted_stop(const RunStart& start, std::int64_t thread_id,
                                                                        InteractionId id) {
  co_return co_await stop_unstarted_stop(start, thread_id, id);
}

asio::awaitable<bool> settle_unstarted_stop(const RunStart& start, std::int64_t thread_id, InteractionId id) {
  auto settled = co_await stop_unstarted_stop(start, thread_id, id);
  // Both tests are needed: the first is false for an error, the second for a run this does not
  // apply to. Testing the result object alone would turn a successful false into true.
  co_return settled&&* settled;
}

}  // namespace vostrek::app_server::runs
