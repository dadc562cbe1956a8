/*
 * Settles one interaction that a stop of the process cut off, by weighing its database row against
 * its node on the graph. The entry function returns early where nothing needs changing, gathers
 * the facts into a Reading, and then chooses a path. An interaction bound to a node goes to
 * settle_bound, an unbound agent's child is located and failed, a message without input or
 * occurrence is interrupted, and the rest are bound to a node first and then settled the same way.
 * settle_bound has to revoke the node's capabilities and check its provenance before it believes
 * an output. An output found there wins over a pending stop.
 */
#include "app_server/runs/recovery/interrupted_interaction.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/records/product_records.h"
#include "app_server/records/run_status.h"
#include "app_server/runs/recovery/interrupted_preparation.h"
#include "app_server/runs/recovery/reconciliation_errors.h"
#include "app_server/runs/recovery/recursive_child_settlement.h"
#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/interrupted_work.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs::recovery {

namespace {

namespace moves = storage::sqlite::interaction_moves;
namespace invocations = storage::sqlite::action_invocations;
using graph::CompletionLifecycle;
using Settled = std::expected<void, StartupReconciliationError>;

// Has the shape VOSTREK_CO_TRY takes as its error mapper, so the graph reads below can name it
// directly.
StartupReconciliationError remote(runtime::RuntimeError error) {
  return StartupReconciliationError::from_runtime(std::move(error));
}

// Looks at the interaction alone, whereas thread_harness asks the thread first; the two can give
// different names for one interaction.
std::string own_harness(const product::Interaction& interaction) {
  return interaction.harness_configuration_name.value_or(std::string(recovery_text::unknown_harness));
}

// An output names the node it belongs to as an integer.
bool output_of_node(const nlohmann::json& output, std::int64_t node) {
  if (!output.is_object()) return false;
  const auto found = output.find("nodeId");
  if (found == output.end() || !found->is_number_integer()) return false;
  // The sign is tested before the cast because a negative node would wrap: -1 becomes
  // 18446744073709551615 and would equal an output carrying that number.
  if (found->is_number_unsigned()) return node >= 0 && found->get<std::uint64_t>() == static_cast<std::uint64_t>(node);
  return found->get<std::int64_t>() == node;
}

// What the row and the graph say about the one interaction.
struct Reading {
  // These three are references, so a Reading must not outlive the call that built it. The helpers
  // keep to this because the entry function awaits them while its frame is alive.
  const storage::sqlite::SqliteProductStore& store;
  const runtime::RuntimeClient& runtime;
  const product::Interaction& interaction;
  bool agent_child = false;
  // Filled in steps by the entry function. Its located_node is set only when the store reports a
  // prepared node, so the paths must not start before the facts are complete.
  InterruptedFacts facts;
  std::string id;
};

async::Awaitable<Settled> interrupt_unidentified(const Reading& r) {
  auto moved =
      co_await moves::interrupt_unidentified_message(r.store, r.interaction.id, std::string(recovery_text::resume));
  if (!moved) co_return std::unexpected(store_error(std::move(moved.error())));
  co_return Settled{};
}

// A false from the store means the row did not take the output. During a stop this is passing, so
// a retry may look again; otherwise it is permanent.
async::Awaitable<Settled> accept_output(const Reading& r, const nlohmann::json& output, bool during_stop) {
  auto accepted = co_await moves::recover_interaction_accepted(r.store, r.interaction.id, output);
  if (!accepted) co_return std::unexpected(store_error(std::move(accepted.error())));
  if (*accepted) co_return Settled{};
  if (during_stop) co_return std::unexpected(transient_error("interaction changed during Stop recovery"));
  co_return std::unexpected(permanent_error("interaction " + r.id + " changed during startup reconciliation"));
}

// Step 11: a stop was asked for and the graph holds no output.
async::Awaitable<Settled> recover_stop(const Reading& r, graph::NodeId node) {
  // settle_bound found no output a moment ago, but the completion may have succeeded since. The
  // current is therefore read again, and a success still beats the stop.
  VOSTREK_CO_TRY(current, runtime::completion_current(r.runtime, node), remote);
  if (current->lifecycle == CompletionLifecycle::succeeded) {
    VOSTREK_CO_TRY(output, runtime::completion_output(r.runtime, node), remote);
    if (!*output) co_return std::unexpected(transient_error("accepted output not yet readable"));
    if (!output_of_node(**output, node.value())) {
      co_return std::unexpected(permanent_error("canonical output node mismatch for interaction " + r.id));
    }
    co_return co_await accept_output(r, **output, true);
  }
  // Only an active completion has to be failed on the graph; a stopped or failed one needs just
  // the row. The graph goes first, so if that call fails the row is untouched and the step can be
  // repeated under the same operation name.
  if (current->lifecycle == CompletionLifecycle::active) {
    auto failing =
        runtime::fail_graph_completion(r.runtime, node, std::string(recovery_text::stop_operation_prefix) + r.id,
                                       std::string(recovery_text::restart_reason));
    VOSTREK_CO_TRY(failed, std::move(failing), remote);
  }
  auto ended = co_await moves::fail_interaction_completion(r.store, r.interaction.id, own_harness(r.interaction),
                                                           std::string(recovery_text::stop_interrupted));
  if (!ended) co_return std::unexpected(store_error(std::move(ended.error())));
  co_return Settled{};
}

// Step 12: a message without input identity judged by its graph current.
async::Awaitable<Settled> judge_by_current(const Reading& r, graph::NodeId node) {
  // Reached only with neither input nor occurrence, and only when the runtime offers schema_read.
  VOSTREK_CO_TRY(current, runtime::completion_current(r.runtime, node), remote);
  switch (current->lifecycle) {
    case CompletionLifecycle::active:
      // The completion is left active on the graph; only the row is moved, with the text about
      // resuming.
      co_return co_await interrupt_unidentified(r);
    case CompletionLifecycle::succeeded:
      // settle_bound has just read the output as absent, so a success here contradicts that read
      // and is reported as permanent.
      co_return std::unexpected(
          permanent_error("message " + r.id + " succeeded in the graph without a readable output"));
    case CompletionLifecycle::stopped: {
      auto stopped = co_await storage::sqlite::interrupted_work::finish_restart_stopped(r.store, r.interaction.id,
                                                                                        startup_timestamp());
      if (!stopped) co_return std::unexpected(store_error(std::move(stopped.error())));
      // False means the stop was not carried over to the row, so it must not pass for a settled
      // message.
      if (!*stopped) co_return std::unexpected(permanent_error("stopped message " + r.id + " could not be projected"));
      co_return Settled{};
    }
    case CompletionLifecycle::failed:
      break;
  }
  // The graph's reason is preferred and ends up inside the message: "timeout" gives "The graph
  // ended this run as failed (timeout)."
  const std::string reason = current->safe_reason.value_or(std::string(recovery_text::restart_reason));
  auto harness = co_await thread_harness(r.store, r.interaction);
  if (!harness) co_return std::unexpected(store_error(std::move(harness.error())));
  auto ended = co_await moves::fail_interaction_completion(r.store, r.interaction.id, std::move(*harness),
                                                           "The graph ended this run as failed (" + reason + ").");
  if (!ended) co_return std::unexpected(store_error(std::move(ended.error())));
  co_return Settled{};
}

// The graph's record of where the interaction came from must be the
// product's.
async::Awaitable<Settled> check_provenance(const Reading& r, const runtime::RuntimeInteractionMetadata& metadata,
                                           std::int64_t node) {
  auto occurrence = co_await invocations::invocation_graph_occurrence(r.store, r.interaction.id);
  if (!occurrence) co_return std::unexpected(store_error(std::move(occurrence.error())));
  auto leased = co_await invocations::invocation_requires_graph_lease(r.store, r.interaction.id);
  if (!leased) co_return std::unexpected(store_error(std::move(leased.error())));
  // Three cases. With no occurrence in the product, the graph must hold no invocation either. With
  // both present, source node and action must agree. With one in the product only, the match holds
  // just when the invocation needs no graph lease.
  bool same_occurrence = false;
  if (!*occurrence) {
    same_occurrence = !metadata.invocation;
  } else if (metadata.invocation) {
    same_occurrence = metadata.invocation->source_interaction_node_id == (*occurrence)->source_graph_node_id &&
                      metadata.invocation->source_action_id == (*occurrence)->action_id;
  } else {
    same_occurrence = !*leased;
  }
  // Both stay empty when the interaction has no input, so an input known to one side only is a
  // mismatch.
  std::optional<std::string> identity;
  std::optional<std::string> digest;
  if (r.facts.input) {
    identity = r.facts.input->input_identity;
    digest = r.facts.input->input_digest;
  }
  // One difference is enough to refuse the node. Going on would risk storing another interaction's
  // output under this one.
  if (metadata.node_id != node || !same_occurrence || metadata.input_identity != identity ||
      metadata.input_digest != digest) {
    co_return std::unexpected(permanent_error("bound graph interaction provenance mismatch for " + r.id));
  }
  co_return Settled{};
}

// Step 10: a bound interaction settled against its graph node.
async::Awaitable<Settled> settle_bound(const Reading& r, std::int64_t node_id) {
  const graph::NodeId node = graph::NodeId::unchecked(node_id);
  // No agent session of the previous process writes into the graph again.
  auto revoking = runtime::invalidate_node_capabilities(r.runtime, node);
  // Revoking comes before the reads, so that what they show is not overtaken by a late write. If
  // it fails, nothing has been settled yet.
  if (auto revoked = co_await std::move(revoking); !revoked)
    co_return std::unexpected(remote(std::move(revoked.error())));
  VOSTREK_CO_TRY(metadata, runtime::interaction_metadata(r.runtime, node), remote);
  if (auto checked = co_await check_provenance(r, *metadata, node_id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  // The output is looked for before the child, stop and input cases, since finished work is to be
  // accepted whatever else was pending.
  VOSTREK_CO_TRY(output, runtime::completion_output(r.runtime, node), remote);
  if (*output) {
    if (!output_of_node(**output, node_id)) {
      co_return std::unexpected(permanent_error("canonical output node mismatch for interaction " + r.id));
    }
    co_return co_await accept_output(r, **output, false);
  }

  // Comes before the stop test, so an agent's child with a stop request is failed as a child and
  // does not reach recover_stop.
  if (r.agent_child) co_return co_await fail_interrupted_recursive_child(r.store, r.runtime, r.interaction.id, node_id);
  if (r.interaction.stop_requested) co_return co_await recover_stop(r, node);
  if (!r.facts.input) {
    // The pass over invocation results settles an invocation's result.
    if (r.facts.occurrence) co_return Settled{};
    // Without schema_read the current is not consulted, and the message is interrupted whatever
    // its lifecycle.
    if (r.runtime.temporal_features.schema_read) co_return co_await judge_by_current(r, node);
    co_return co_await interrupt_unidentified(r);
  }
  // Submitted inputs make the difference between failing and resuming: with at least one the run
  // is failed, with none it is interrupted below and can wait for Resume.
  if (!r.facts.input->submitted_inputs.empty()) {
    auto failed = co_await moves::fail_interrupted_submitted_input(
        r.store, r.interaction.id, own_harness(r.interaction), std::string(recovery_text::submitted_input));
    if (!failed) co_return std::unexpected(store_error(std::move(failed.error())));
    // The store changed no row, so returning success would leave the interaction unfinished
    // without a trace.
    if (!*failed) {
      co_return std::unexpected(permanent_error("could not terminally recover interrupted submitted input " + r.id));
    }
    co_return Settled{};
  }
  auto moved =
      co_await moves::interrupt_identified_interaction(r.store, r.interaction.id, std::string(recovery_text::resume));
  if (!moved) co_return std::unexpected(store_error(std::move(moved.error())));
  co_return Settled{};
}

// The node a durable invocation recorded, located on the graph.
async::Awaitable<std::expected<std::int64_t, StartupReconciliationError>> located_child_node(const Reading& r) {
  VOSTREK_CO_TRY(located, locate_agent_child_node(r.store, r.runtime, r.interaction.id));
  // Here a missing node is a permanent error, because an unbound child cannot be failed without
  // one. The entry function's own lookup accepts the same answer and merely records it.
  if (!*located) co_return std::unexpected(permanent_error("no graph node found for recursive child " + r.id));
  co_return **located;
}

}  // namespace

// The order of the steps matters: the early returns come before the graph is touched, and a bound
// node is tested before the agent's child, so that a bound child can still have its output
// accepted.
async::Awaitable<Settled> reconcile_interrupted_interaction(const storage::sqlite::SqliteProductStore& store,
                                                            const runtime::RuntimeClient& runtime,
                                                            const permissions::PermissionCatalog& catalog,
                                                            const product::Interaction& interaction) {
  Reading r{.store = store, .runtime = runtime, .interaction = interaction, .id = interaction.id.to_string()};

  // 1. and 2. A user's invocation offered for preparation again, and a run
  // that already waits for Resume.
  auto recoverable =
      co_await storage::sqlite::node_runs::user_invocation_preparation_recoverable(store, interaction.id);
  if (!recoverable) co_return std::unexpected(store_error(std::move(recoverable.error())));
  if (*recoverable) co_return Settled{};
  // An interrupted run that does have a node is not skipped; it goes on to settle_bound, where the
  // graph may hold an output for it.
  if (interaction.completion_status == product::RunStatus::interrupted && !interaction.graph_node_id) {
    co_return Settled{};
  }

  // 3. to 6. The facts.
  auto child = co_await invocations::is_agent_invoked_child(store, interaction.id);
  if (!child) co_return std::unexpected(store_error(std::move(child.error())));
  r.agent_child = *child;
  std::expected<std::optional<invocations::InvocationGraphOccurrence>, storage::StorageError> occurrence;
  // A child and another interaction get their occurrence from different queries, but the answer
  // lands in the same fact, so later steps need not know which was asked.
  if (r.agent_child) {
    occurrence = co_await invocations::invocation_graph_occurrence(store, interaction.id);
  } else {
    occurrence = co_await invocations::invocation_graph_source(store, interaction.id);
  }
  if (!occurrence) co_return std::unexpected(store_error(std::move(occurrence.error())));
  r.facts.occurrence = std::move(*occurrence);
  auto input = co_await store.interaction_input(interaction.id);
  if (!input) co_return std::unexpected(store_error(std::move(input.error())));
  r.facts.input = std::move(*input);
  auto prepared = co_await invocations::prepared_invocation_node(store, interaction.id);
  if (!prepared) co_return std::unexpected(store_error(std::move(prepared.error())));
  // The graph is searched only when the store knows of a prepared node. An empty result is kept as
  // it is and passed on with the facts to the rebinding.
  if (*prepared) {
    VOSTREK_CO_TRY(located, locate_agent_child_node(store, runtime, interaction.id));
    r.facts.located_node = *located;
  }

  // The path.
  if (interaction.graph_node_id) co_return co_await settle_bound(r, *interaction.graph_node_id);
  // An unbound child is not bound again; its node is located only so that it can be failed there.
  if (r.agent_child) {
    auto node = co_await located_child_node(r);
    if (!node) co_return std::unexpected(std::move(node.error()));
    co_return co_await fail_interrupted_recursive_child(store, runtime, interaction.id, *node);
  }
  // With neither an occurrence nor an input there is nothing to rebuild the preparation from, so
  // the message is interrupted without asking the graph.
  if (!r.facts.occurrence && !r.facts.input) co_return co_await interrupt_unidentified(r);
  auto rebound = co_await rebind_interrupted_preparation(store, runtime, catalog, interaction, r.facts);
  if (!rebound) co_return std::unexpected(std::move(rebound.error()));
  // The node is passed separately because the interaction in hand was read before the binding and
  // still shows none. The freshly bound node goes through the same revocation and provenance check
  // as an old one.
  co_return co_await settle_bound(r, *rebound);
}

}  // namespace vostrek::app_server::runs::recovery
