/*
 * Stateless inline helpers that turn row numbers into typed ids and name the source field of a
 * submitted input.
 */
#pragma once
// TEMPORARY: stands in for the identity helpers until they are merged.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::graph::import {

inline GraphResult<NodeId> imported_node_id(std::int64_t row) {
  // Row 1 is the smallest accepted; zero and negative rows must be stopped before unchecked is
  // called. The layer and action helpers follow the same rule.
  if (row <= 0) return std::unexpected(GraphError::internal("imported node identifier is invalid"));
  return NodeId::unchecked(row);
}
inline GraphResult<LayerId> imported_layer_id(std::int64_t row) {
  if (row <= 0) return std::unexpected(GraphError::internal("imported layer identifier is invalid"));
  return LayerId::unchecked(row);
}
inline GraphResult<ActionId> imported_action_id(std::int64_t row) {
  if (row <= 0) return std::unexpected(GraphError::internal("imported action identifier is invalid"));
  return ActionId::unchecked(row);
}
inline std::string imported_occurrence_path(std::size_t index, std::string_view path) {
  std::string base = fmt::format("submittedInputs[{}].source", index);
  // Index 0 with this path gives "submittedInputs[0].source.interactionNodeId"; an unlisted path
  // gives the base alone.
  if (path == "occurrence.presentingInteractionNodeId") return base + ".interactionNodeId";
  if (path == "occurrence.presentingLayerId") return base + ".layerId";
  if (path == "occurrence.actionId") return base + ".actionId";
  return base;
}

}  // namespace vostrek::graph::import
