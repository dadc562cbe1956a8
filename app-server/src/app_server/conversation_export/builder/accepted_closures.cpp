/*
 * Gives each turn of a thread its accepted graph closure. snapshot_roots makes the list of nodes
 * to ask the graph for, and lined_up_closures takes the reply together with the same interactions
 * and roots and spreads it back over the turns. The two must agree on which interactions have a
 * node, because closures are matched by position. The remaining functions are plain tests on one
 * closure, interaction or status.
 */
#include "app_server/conversation_export/builder/accepted_closures.h"

#include <string>
#include <utility>

namespace vostrek::app_server::conversation_export_service {

namespace {

bool converted_invoke(const graph::GraphAction& action) {
  return action.converted_from_invoke || action.resolved_invoke_interaction_id.has_value();
}

}  // namespace

ExportStateResult<std::vector<graph::NodeId>> snapshot_roots(std::span<const product::Interaction> interactions) {
  std::vector<graph::NodeId> roots;
  for (const auto& interaction : interactions) {
    // Unaccepted interactions with a node are listed too, so the roots can outnumber the closures
    // that are kept later.
    if (interaction.graph_node_id) {
      roots.push_back(graph::NodeId::unchecked(*interaction.graph_node_id));
    } else if (interaction.completion_status == product::RunStatus::accepted) {
      return std::unexpected(
          InvalidExportState{"accepted interaction " + interaction.id.to_string() + " has no graph node"});
    }
  }
  return roots;
}

ExportStateResult<SnapshotClosures> lined_up_closures(std::span<const product::Interaction> interactions,
                                                      std::span<const graph::NodeId> roots,
                                                      graph::ConversationGraphSnapshot snapshot) {
  if (snapshot.closures.size() != roots.size()) {
    return std::unexpected(InvalidExportState{"accepted snapshot root count mismatch"});
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // An absent closure passes; only one that is present must name the root at its position.
    if (snapshot.closures[i] && snapshot.closures[i]->node_id != roots[i]) {
      return std::unexpected(InvalidExportState{"accepted snapshot root identity mismatch"});
    }
  }
  SnapshotClosures lined;
  lined.closures.reserve(interactions.size());
  std::size_t cursor = 0;
  for (const auto& interaction : interactions) {
    if (!interaction.graph_node_id) {
      lined.closures.emplace_back();
      continue;
    }
    // The cursor moves for any interaction with a node, even if its closure is then dropped. With
    // turns accepted on node 7, without a node, and failed on node 9, the roots are 7 and 9 and
    // the result is closure 7, none, none.
    auto& closure = snapshot.closures[cursor++];
    if (interaction.completion_status == product::RunStatus::accepted) {
      lined.closures.push_back(std::move(closure));
    } else {
      lined.closures.emplace_back();
    }
  }
  lined.invocation_snapshots = std::move(snapshot.invocations);
  lined.bound_input_actions = std::move(snapshot.bound_inputs);
  return lined;
}

bool needs_current_snapshot(const graph::AcceptedGraphClosure& closure) {
  if (closure.has_persistent_mutations) return true;
  // The root action is held apart from the layers, so the loops below don't reach it.
  if (converted_invoke(closure.root_action)) return true;
  for (const auto& layer : closure.layers) {
    for (const auto& action : layer.actions) {
      if (converted_invoke(action)) return true;
    }
  }
  for (const auto& layer : closure.layers) {
    for (const auto& action : layer.actions) {
      if (action.kind == graph::ActionKind::navigate && !action.source_layer_id) return true;
    }
  }
  return false;
}

bool settled_outcome_needs_execution(const product::Interaction& interaction) {
  const auto status = interaction.completion_status;
  if (status != product::RunStatus::failed && status != product::RunStatus::stopped &&
      status != product::RunStatus::accepted) {
    return false;
  }
  return interaction.latest_attempt && interaction.latest_attempt->outcome == product::attempt_outcome::running;
}

std::string_view settled_outcome(product::RunStatus status) {
  if (status == product::RunStatus::stopped) return product::attempt_outcome::cancelled;
  if (status == product::RunStatus::accepted) return product::attempt_outcome::accepted;
  // Failed ends here, and so would a status that has not settled; ask
  // settled_outcome_needs_execution first.
  return product::attempt_outcome::execution_failed;
}

}  // namespace vostrek::app_server::conversation_export_service
