/*
 * Settles a run whose outcome is in doubt by comparing what the graph and the product database
 * hold. The node's capabilities are revoked first, then the graph's metadata is checked against
 * the stored input and invocation source, and only histories that agree go on to the completion
 * output. With an output the run is promoted; without one it is marked, returned to unsent or
 * refused. The caller's interaction changes only after a write or a reread has confirmed the new
 * state, so a refusal leaves that object as it was.
 */
#include "app_server/runs/control/quarantine_settlement.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs::control {

namespace asio = boost::asio;
namespace moves = storage::sqlite::interaction_moves;
using product::Interaction;
using product::RunStatus;

namespace {

// Storage failures pass through here too, so only the text tells a failed read or write from a
// mismatch.
QuarantineResult quarantine_refusal(std::string text) {
  return std::unexpected(runtime::RuntimeError::protocol(std::move(text)));
}

// Whatever is not a plain integer counts as a mismatch. For node 42, {"nodeId": 42} matches;
// {"nodeId": "42"}, {"nodeId": 42.0} and an output without the key do not.
bool quarantine_node_matches(const nlohmann::json& output, std::int64_t node) {
  if (!output.is_object()) return false;
  const auto found = output.find("nodeId");
  return found != output.end() && found->is_number_integer() && found->get<std::int64_t>() == node;
}

// The graph and the product must tell one history of the interaction.
bool quarantine_histories_agree(const runtime::RuntimeInteractionMetadata& metadata, std::int64_t node, bool legacy,
                                const std::optional<product::InvocationGraphSource>& source,
                                const std::optional<product::DurableInteractionInput>& input) {
  if (metadata.node_id != node) return false;
  // A legacy invocation is let off this check: by its definition the product has a source and the
  // graph has none, so the two could not agree.
  if (!legacy) {
    // Both absent agrees, one absent does not. This must come before the next test, which
    // dereferences source on the strength of metadata.invocation alone.
    if (metadata.invocation.has_value() != source.has_value()) return false;
    if (metadata.invocation && (metadata.invocation->source_interaction_node_id != source->graph_node_id ||
                                metadata.invocation->source_action_id != source->action_id)) {
      return false;
    }
  }
  // A missing input becomes two empty optionals, so a run with no stored input agrees only with a
  // graph that holds neither identity nor digest.
  const std::optional<std::string> identity = input ? std::optional(input->input_identity) : std::nullopt;
  const std::optional<std::string> digest = input ? std::optional(input->input_digest) : std::nullopt;
  return metadata.input_identity == identity && metadata.input_digest == digest;
}

// No output on the graph: a legacy invocation's result is marked, a run
// whose submitted inputs never reached acceptance goes back to unsent,
// anything else waits.
asio::awaitable<QuarantineResult> quarantine_without_output(
    const product::ProductService& service, Interaction& interaction, bool legacy,
    const std::optional<product::DurableInteractionInput>& input) {
  if (legacy) {
    auto marking = moves::mark_legacy_invocation_unresolved(service.store(), interaction.id);
    auto marked = co_await std::move(marking);
    if (!marked) co_return quarantine_refusal(marked.error().display());
    // When the mark did not apply, the run is not refused yet: it falls through and is tried as
    // one with submitted inputs.
    if (*marked) {
      interaction.completion_error = std::string(moves::legacy_invocation_unresolved);
      co_return QuarantineResult{};
    }
  }
  // The same sentence refuses a run with no inputs to give back and, further down, one whose
  // guarded move did not apply. Neither case changes the caller's object.
  if (!input || input->submitted_inputs.empty())
    co_return quarantine_refusal("canonical completion is not accepted yet");
  auto returning = moves::finalize_quarantined_submitted_input_failure(service.store(), interaction.id,
                                                                       std::string(moves::submitted_input_restored));
  auto returned = co_await std::move(returning);
  if (!returned) co_return quarantine_refusal(returned.error().display());
  if (!*returned) co_return quarantine_refusal("canonical completion is not accepted yet");
  // The store may have changed even if this read fails; the caller then gets a refusal and keeps
  // its old copy.
  auto reading = product::get_interaction(service, interaction.id);
  auto fresh = co_await std::move(reading);
  if (!fresh) co_return quarantine_refusal(fresh.error().display());
  interaction = std::move(*fresh);
  co_return QuarantineResult{};
}

asio::awaitable<QuarantineResult> quarantine_promote(const product::ProductService& service, Interaction& interaction,
                                                     std::int64_t node, nlohmann::json output) {
  // Checked before the write, so an output that names another node is never stored for this run.
  if (!quarantine_node_matches(output, node)) co_return quarantine_refusal("canonical completion output node mismatch");
  // Passed without a move, because output is needed again: it goes into the caller's copy on
  // success and is compared with the stored output otherwise.
  auto promoting = moves::recover_interaction_accepted(service.store(), interaction.id, output);
  auto promoted = co_await std::move(promoting);
  if (!promoted) co_return quarantine_refusal(promoted.error().display());
  if (*promoted) {
    interaction.completion_status = RunStatus::accepted;
    interaction.completion_output = json::SharedValue(std::move(output));
    interaction.completion_error.reset();
    co_return QuarantineResult{};
  }
  // Usually another settlement promoted it first, to the same output.
  auto reading = product::get_interaction(service, interaction.id);
  auto fresh = co_await std::move(reading);
  if (!fresh) co_return quarantine_refusal(fresh.error().display());
  // All four conditions must hold. A run that is accepted with a different output is refused, so
  // that a settlement does not report success for a result it did not find on the graph.
  if (fresh->completion_status == RunStatus::accepted && fresh->graph_node_id == node && fresh->completion_output &&
      fresh->completion_output->value() == output) {
    interaction = std::move(*fresh);
    co_return QuarantineResult{};
  }
  co_return quarantine_refusal("product interaction changed before canonical promotion");
}

}  // namespace

asio::awaitable<QuarantineResult> settle_quarantined_interaction(const product::ProductService& service,
                                                                 const runtime::RuntimeClient& client,
                                                                 Interaction& interaction) {
  // Without a node there is nothing to revoke or to ask the graph about, so this refusal comes
  // before any call to it.
  if (!interaction.graph_node_id) co_return quarantine_refusal("quarantined interaction has no graph binding");
  const std::int64_t node_value = *interaction.graph_node_id;
  const auto node = graph::NodeId::unchecked(node_value);
  // Whatever follows, nothing the run was handed may write any more.
  auto revoking = runtime::invalidate_node_capabilities(client, node);
  // The order matters: if the node could still write, an output might appear after the read below
  // found none, when the run's inputs had already been handed back. A failed revocation therefore
  // ends the settlement.
  if (auto revoked = co_await std::move(revoking); !revoked) co_return std::unexpected(std::move(revoked.error()));
  VOSTREK_CO_TRY(metadata, runtime::interaction_metadata(client, node));

  auto reading_input = product::interaction_input(service, interaction.id);
  auto input = co_await std::move(reading_input);
  // Each of the three product reads must succeed. Going on after a failed one could take a value
  // that was not read for one that does not exist.
  if (!input) co_return quarantine_refusal(input.error().display());
  auto reading_source = product::invocation_graph_source(service, interaction.id);
  auto source = co_await std::move(reading_source);
  if (!source) co_return quarantine_refusal("cannot read product invocation provenance: " + source.error().display());
  auto reading_lease =
      storage::sqlite::action_invocations::invocation_requires_graph_lease(service.store(), interaction.id);
  auto leased = co_await std::move(reading_lease);
  if (!leased) co_return quarantine_refusal(leased.error().display());

  // An invocation made before graph leases: the graph never recorded it.
  const bool legacy = !*leased && source->has_value() && !metadata->invocation;
  if (!quarantine_histories_agree(*metadata, node_value, legacy, *source, *input)) {
    co_return quarantine_refusal("graph interaction lease or input provenance does not match product history");
  }

  // Read only after the histories agree, so a mismatched run is not promoted. The result has two
  // layers: the outer one is the call's failure, returned here, and the inner one tells whether
  // the graph has an output at all.
  VOSTREK_CO_TRY(output, runtime::completion_output(client, node));
  if (!*output) co_return co_await quarantine_without_output(service, interaction, legacy, *input);
  co_return co_await quarantine_promote(service, interaction, node_value, std::move(**output));
}

asio::awaitable<QuarantineResult> reconcile_quarantined_interaction(const product::ProductService& service,
                                                                    const runtime::RuntimeClient& client,
                                                                    Interaction& interaction,
                                                                    const ExecutionLeaseReconciler* reconciler) {
  auto settling = settle_quarantined_interaction(service, client, interaction);
  // Kept until after the wake-up, with no early return: a refusal can follow a write that took
  // effect, as when the reread after returning the inputs fails.
  auto settled = co_await std::move(settling);
  // The settlement may have closed attempts whose leases are owed.
  if (reconciler != nullptr) reconciler->schedule();
  co_return settled;
}

}  // namespace vostrek::app_server::runs::control
