#pragma once
// Pure operations that finalising an import leans on: checking an imported
// layer's authored layout, turning its routes into stored routes with row
// ids, merging node snapshots across turns, typed ids of new rows, paths of
// skipped submitted inputs and the source layer key bound by a node's
// authored detail. Nothing here touches the store.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/import/finalize_state.h"
#include "graph/model/artifact.h"
#include "graph/model/ids.h"
#include "graph/model/imported.h"

namespace vostrek::graph::import {

// The row id as a graph id; Internal "imported <kind> identifier is
// invalid" for 0 or less.
[[nodiscard]] GraphResult<NodeId> imported_node_id(RowId row);
[[nodiscard]] GraphResult<LayerId> imported_layer_id(RowId row);
[[nodiscard]] GraphResult<ActionId> imported_action_id(RowId row);

// Keeps one snapshot per portable node id: the first one stored, later ones
// must agree with it and may only add what it lacked. On failure (Internal
// "imported node snapshot changed for one portable ID") the registry is as
// it was.
[[nodiscard]] GraphResult<void> register_imported_node(ImportedNodeRegistry& registry, ImportedNode node);

// "submittedInputs[<index>].source", with the member of the source that a
// finding about its occurrence names.
[[nodiscard]] std::string imported_occurrence_path(std::size_t index, std::string_view path);

// The default node, then the layout (version, edge shape, routes,
// placements) of one imported layer against its resolved edges; the first
// broken rule is the error.
[[nodiscard]] GraphResult<void> validate_imported_layout(const ImportedLayer& layer,
                                                         std::span<const ImportedEdge> edges);
// The route rules alone, for a layer that has a layout.
[[nodiscard]] GraphResult<void> validate_imported_routes(const ImportedLayer& layer,
                                                         std::span<const ImportedEdge> edges);

// The layer row's stored routes text with row ids in place of portable ids;
// none without a layout or without routes. A portable id missing from its
// map fails like any unmaterialised id.
[[nodiscard]] GraphResult<std::optional<std::string>> imported_routes(const std::optional<ImportedLayerLayout>& layout,
                                                                      const std::map<std::string, RowId>& node_rows,
                                                                      const std::map<std::string, RowId>& edge_rows);

// The client key of the source layer that `node`'s authored detail binds
// for `action`, found through its mounts; none when no mount binds it.
[[nodiscard]] GraphResult<std::optional<std::string>> imported_source_layer_key(const ImportedNode& node,
                                                                                const ImportedAction& action);

// The members of one resolved layer as the renderer rules see them.
[[nodiscard]] std::vector<RendererMember> imported_renderer_members(std::span<const ImportedNode> nodes);

}  // namespace vostrek::graph::import
