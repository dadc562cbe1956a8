/*
 * Hands out one shared gate per interaction id; the map's own mutex guards only the lookup, and
 * callers lock the returned gate themselves.
 */
#include "graph_server/state/asset_gates.h"

#include "graph_server/state/server_state.h"

namespace vostrek::graph_server {

std::shared_ptr<AssetGate> AssetGates::gate(graph::NodeId interaction) {
  std::lock_guard lock(mutex_);
  // An unknown id gets an empty handle here, which the next line fills while the lock still keeps
  // a second caller from doing the same.
  auto& slot = gates_[interaction.value()];
  if (!slot) slot = std::make_shared<AssetGate>();
  return slot;
}

void AssetGates::forget(graph::NodeId interaction) {
  std::lock_guard lock(mutex_);
  gates_.erase(interaction.value());
}

std::shared_ptr<AssetGate> completion_asset_gate(const ServerState& state, graph::NodeId interaction) {
  return state.visual_assets.gates->gate(interaction);
}

}  // namespace vostrek::graph_server
