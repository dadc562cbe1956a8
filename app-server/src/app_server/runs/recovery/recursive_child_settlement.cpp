/*
 * Finds where an agent's child left over from an earlier process sits on the graph, and ends such
 * a child as failed. try_end_agent_child takes the node from the product row or from
 * locate_agent_child_node, checks that the graph names the same source node and action, and then
 * has fail_interrupted_recursive_child fail it on the graph first and in the product store second.
 * When no matching node can be failed, the child is quarantined in the product store alone. A
 * transient error goes back to the caller for a later try; a permanent one moves the ending on to
 * the quarantine.
 */
#include "app_server/runs/recovery/recursive_child_settlement.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/records/product_records.h"
#include "app_server/runs/recovery/recovery_road.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/graph/invoked_interaction_lookup.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "graph/model/current.h"
#include "support/async/co_try.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runs::recovery {

namespace {

namespace asio = boost::asio;
namespace invocations = storage::sqlite::action_invocations;
namespace executions = storage::sqlite::completion_executions;
using Result = std::expected<void, StartupReconciliationError>;

StartupReconciliationError permanent(std::string text) { return {true, std::move(text)}; }
StartupReconciliationError transient(std::string text) { return {false, std::move(text)}; }
// A store failure counts as passing, so a product read or write that maps its error through this
// overload leads to a later try, not to a quarantine.
StartupReconciliationError transient(storage::StorageError error) { return {false, std::move(error)}; }

// The lifecycle as the lines name it.
std::string_view lifecycle_name(graph::CompletionLifecycle lifecycle) {
  switch (lifecycle) {
    case graph::CompletionLifecycle::active:
      return "Active";
    case graph::CompletionLifecycle::succeeded:
      return "Succeeded";
    case graph::CompletionLifecycle::stopped:
      return "Stopped";
    case graph::CompletionLifecycle::failed:
      return "Failed";
  }
  // Reached only by a value that is none of the four enumerators.
  return "Active";
}

// A number that NodeId refuses is a permanent error, because reading the same number again would
// be refused again.
std::expected<graph::NodeId, StartupReconciliationError> graph_node(std::int64_t id) {
  auto node = graph::NodeId::from(id);
  if (!node) return std::unexpected(permanent(std::move(node.error())));
  return *node;
}

// The durable call the graph recorded must be the one the product holds:
// the prepared node as the child, the same source and action, the same key,
// and the child's text as the instruction (the instruction may carry white
// space at its ends; the child's text may not).
bool graph_call_matches(const runtime::RuntimeInteractionMetadata& metadata, std::int64_t prepared,
                        std::string_view invocation_key, const invocations::InvocationGraphOccurrence& occurrence,
                        std::string_view text) {
  // The caller must have checked that durable_invocation is set; it is dereferenced here without a
  // test.
  const auto& call = *metadata.durable_invocation;
  if (metadata.node_id != prepared || !metadata.has_completion_contract) return false;
  if (call.child_interaction_node_id.value() != prepared ||
      call.source_completion_id.value() != occurrence.source_graph_node_id ||
      call.source_action_id.value() != occurrence.action_id || call.invocation_key != invocation_key) {
    return false;
  }
  const auto& snapshot = call.action_snapshot;
  if (!snapshot.is_object()) return false;
  const auto instruction = snapshot.find("instruction");
  // get_ref throws on a value of another type, so the string test has to come first.
  if (instruction == snapshot.end() || !instruction->is_string()) return false;
  const std::string& written = instruction->get_ref<const std::string&>();
  // An instruction " sum up\n" matches the text "sum up" after trimming. Only the instruction is
  // trimmed, so the text "sum up " does not match the instruction "sum up".
  return written == text || text::trim_white_space(written) == text;
}

}  // namespace

// Takes one of two roads. A prepared invocation already names the node, which is then checked
// against the graph's durable call; without one, the graph is searched by project, thread, text
// and source action. The empty result stands for a child with no product row, while a failed graph
// lookup comes back as an error.
asio::awaitable<std::expected<std::optional<std::int64_t>, StartupReconciliationError>> locate_agent_child_node(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
    product::InteractionId child) {
  VOSTREK_CO_TRY(read, store.get_interaction(child), transient);
  if (!*read) co_return std::optional<std::int64_t>{};
  const product::Interaction& interaction = **read;

  VOSTREK_CO_TRY(occurrence, invocations::invocation_graph_occurrence(store, child), transient);
  // Both roads need the occurrence: the first compares the graph call with it, the second searches
  // by it.
  if (!*occurrence)
    co_return std::unexpected(permanent("agent child " + child.to_string() + " has no invoke occurrence"));

  VOSTREK_CO_TRY(prepared, invocations::prepared_invocation(store, child), transient);

  if (*prepared) {
    auto node = graph_node((*prepared)->graph_node_id);
    if (!node) co_return std::unexpected(std::move(node.error()));
    VOSTREK_CO_TRY(metadata, runtime::interaction_metadata(runtime, *node), StartupReconciliationError::from_runtime);
    // This test must stay ahead of graph_call_matches, which relies on the call being there.
    if (!metadata->durable_invocation) {
      co_return std::unexpected(permanent("durable child " + child.to_string() + " has no graph call"));
    }
    // On a mismatch the prepared node is not returned, so no caller can go on to fail a node that
    // belongs to a different call.
    if (!graph_call_matches(*metadata, (*prepared)->graph_node_id, (*prepared)->invocation_key, **occurrence,
                            interaction.text)) {
      co_return std::unexpected(permanent("durable child " + child.to_string() + " graph call mismatch"));
    }
    co_return std::optional<std::int64_t>((*prepared)->graph_node_id);
  }

  VOSTREK_CO_TRY(thread, store.get_thread(interaction.thread_id), transient);
  // The graph search needs the project id, and only the thread row supplies it here.
  if (!*thread) co_return std::unexpected(permanent("missing thread for " + child.to_string()));
  runtime::InvokedInteractionLookup lookup{
      .project_id = (*thread)->project_id,
      .thread_id = (*thread)->id,
      .text = interaction.text,
      .invocation = {.source_interaction_node_id = (*occurrence)->source_graph_node_id,
                     .source_action_id = (*occurrence)->action_id}};
  VOSTREK_CO_TRY(found, runtime::locate_invoked_interaction(runtime, std::move(lookup)),
                 StartupReconciliationError::from_runtime);
  co_return std::optional<std::int64_t>(found->value());
}

// The order makes a repeated try work. If the graph completion is failed but the product write is
// not reached, the next try finds the lifecycle already failed, skips the graph step and writes
// the product rows with the reason the graph kept.
asio::awaitable<Result> fail_interrupted_recursive_child(const storage::sqlite::SqliteProductStore& store,
                                                         const runtime::RuntimeClient& runtime,
                                                         product::InteractionId child, std::int64_t graph_node_id) {
  auto node = graph_node(graph_node_id);
  if (!node) co_return std::unexpected(std::move(node.error()));
  const auto still = [&child](graph::CompletionLifecycle lifecycle) {
    return transient("interrupted recursive child " + child.to_string() + " is still " +
                     std::string(lifecycle_name(lifecycle)));
  };

  VOSTREK_CO_TRY(current, runtime::completion_current(runtime, *node), StartupReconciliationError::from_runtime);
  // A child that succeeded on the graph must not be written as failed in the product store, so
  // this returns a transient error and changes nothing.
  if (current->lifecycle == graph::CompletionLifecycle::succeeded) co_return std::unexpected(still(current->lifecycle));
  if (current->lifecycle == graph::CompletionLifecycle::active) {
    // The key is built from the child's id alone, so each repeated try for one child sends the
    // same key.
    VOSTREK_CO_TRY(failed,
                   runtime::fail_graph_completion(runtime, *node, "interrupted-recursive-child:" + child.to_string(),
                                                  std::string(restart_reason)),
                   StartupReconciliationError::from_runtime);
    // The completion is read again because its final state and reason are taken from the graph,
    // not assumed from the call above. Stopped is accepted as well as failed, since either one
    // means the completion is over.
    auto rereading = runtime::completion_current(runtime, *node);
    current = co_await std::move(rereading);
    if (!current) co_return std::unexpected(StartupReconciliationError::from_runtime(std::move(current.error())));
    if (current->lifecycle == graph::CompletionLifecycle::active ||
        current->lifecycle == graph::CompletionLifecycle::succeeded) {
      co_return std::unexpected(still(current->lifecycle));
    }
  }
  // The graph's own reason wins, so both stores tell the same story; the restart text fills in
  // only when the graph has none.
  std::string reason = current->safe_reason.value_or(std::string(restart_reason));

  const auto not_failed = [&child] {
    return permanent("interrupted recursive child " + child.to_string() + " could not be failed");
  };
  VOSTREK_CO_TRY(read, store.get_interaction(child), transient);
  if (!*read) co_return std::unexpected(not_failed());
  VOSTREK_CO_TRY(name, thread_harness(store, **read), transient);

  executions::UnlaunchedChildFailure failure{.interaction_id = child,
                                             .graph_node_id = graph_node_id,
                                             .harness_configuration_name = std::move(*name),
                                             .safe_reason = std::move(reason),
                                             .settled_at = startup_timestamp(),
                                             .include_started = true,
                                             .mark_graph_failure_pending = false};
  VOSTREK_CO_TRY(written, executions::fail_unlaunched_recursive_child(store, std::move(failure)), transient);
  // A write that reports false is permanent, which lets try_end_agent_child fall back to the
  // quarantine.
  if (!*written) co_return std::unexpected(not_failed());
  co_return Result{};
}

// An empty name on the thread counts as no name. A thread with "" and a child with "a" give "a";
// when the child has no name either, the result is "unknown".
asio::awaitable<std::expected<std::string, storage::StorageError>> thread_harness(
    const storage::sqlite::SqliteProductStore& store, const product::Interaction& child) {
  VOSTREK_CO_TRY(thread, store.get_thread(child.thread_id));
  if (*thread && !(*thread)->harness_configuration_name.empty()) co_return (*thread)->harness_configuration_name;
  if (child.harness_configuration_name) co_return *child.harness_configuration_name;
  co_return std::string("unknown");
}

asio::awaitable<Result> try_end_agent_child(const storage::sqlite::SqliteProductStore& store,
                                            const runtime::RuntimeClient& runtime,
                                            const StartupReconciliationError& cause, product::InteractionId child) {
  VOSTREK_CO_TRY(read, store.get_interaction(child), transient);
  // A child without a product row has nothing to end, so this counts as success and stops further
  // tries.
  if (!*read) co_return Result{};
  const product::Interaction interaction = std::move(**read);

  std::optional<std::int64_t> node = interaction.graph_node_id;
  if (!node) {
    auto locating = locate_agent_child_node(store, runtime, child);
    auto located = co_await std::move(locating);
    if (located) {
      node = *located;
    } else if (!located.error().permanent()) {
      co_return std::unexpected(std::move(located.error()));
    }
  }

  VOSTREK_CO_TRY(occurrence, invocations::invocation_graph_occurrence(store, child), transient);

  if (node) {
    // A refused node id leaves the metadata empty, as a permanent read failure does, and both then
    // lead to the quarantine.
    auto checked = graph_node(*node);
    std::optional<runtime::RuntimeInteractionMetadata> metadata;
    if (checked) {
      auto fetching = runtime::interaction_metadata(runtime, *checked);
      auto fetched = co_await std::move(fetching);
      if (!fetched) {
        auto error = StartupReconciliationError::from_runtime(std::move(fetched.error()));
        if (!error.permanent()) co_return std::unexpected(std::move(error));
      } else {
        metadata = std::move(*fetched);
      }
    }
    // The node may have come straight from the product row, unchecked until now. Without this
    // comparison, a wrong number there would fail the completion of some other call. A missing
    // occurrence also counts as no match.
    const bool same_call = metadata && metadata->invocation && *occurrence &&
                           metadata->invocation->source_interaction_node_id == (*occurrence)->source_graph_node_id &&
                           metadata->invocation->source_action_id == (*occurrence)->action_id;
    if (same_call) {
      auto failing = fail_interrupted_recursive_child(store, runtime, child, *node);
      auto failed = co_await std::move(failing);
      if (failed) co_return Result{};
      // Only a permanent failure goes on to the quarantine; after a transient one the graph and
      // the product store may still be brought to the same end.
      if (!failed.error().permanent()) co_return std::unexpected(std::move(failed.error()));
      write_line("interrupted recursive child " + child.to_string() +
                 " could not be failed in both stores: " + failed.error().to_string());
    }
  }

  write_line("quarantining interrupted recursive child " + child.to_string() +
             " after reconciliation failure: " + cause.to_string());
  VOSTREK_CO_TRY(name, thread_harness(store, interaction), transient);
  // The recorded text carries the cause the caller passed in, not an error met on the way here; a
  // failure to end the child in both stores appears only in the line written above.
  VOSTREK_CO_TRY(written,
                 storage::sqlite::interaction_moves::fail_interaction_completion(store, child, std::move(*name),
                                                                                 cause.quarantine_text()),
                 transient);
  co_return Result{};
}

}  // namespace vostrek::app_server::runs::recovery
