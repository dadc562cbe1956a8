/*
 * Checks imported layers and node snapshots, and turns their portable string ids into row ids.
 * Validation works on the portable ids alone; the conversion functions run against maps of rows
 * that already exist. validate_imported_layout calls validate_imported_routes for the route rules,
 * while imported_routes copies shapes, sides and waypoints without checking them, so it counts on
 * a layout that has passed. Failures come back as values at the first broken rule. Only
 * register_imported_node changes state, and the registry it changes belongs to the caller.
 */
#include "graph/import/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/import/finalize_lookup.h"
#include "graph/model/layer.h"
#include "graph/storage/sqlite/layers.h"
#include "support/json/record.h"

namespace vostrek::graph::import {

namespace {

// The sign test has to come before Id::unchecked. Row 1 becomes an id; row 0 with kind "node"
// fails with "imported node identifier is invalid".
template <class Id>
GraphResult<Id> typed_id(RowId row, std::string_view kind) {
  if (row <= 0) return std::unexpected(GraphError::internal(fmt::format("imported {} identifier is invalid", kind)));
  return Id::unchecked(row);
}

// Both ends are inclusive: 0 and 1 pass, -0.1 and 1.01 fail, and so do NaN and the infinities.
bool unit_coordinate(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

GraphError route_error(const ImportedLayer& layer, std::string_view reason) {
  return GraphError::internal(fmt::format("imported layer {} has an invalid edge route: {}", layer.id, reason));
}

// A member of an object, or null when `value` is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& value, std::string_view name) {
  // Static, so that the reference returned for a missing member outlives the call. Lookups can be
  // chained because null is no object: one missing step makes every later step null as well.
  static const nlohmann::json null;
  if (!value.is_object()) return null;
  auto found = value.find(name);
  return found == value.end() ? null : *found;
}

// The type test must come first, since get_ref throws when the value is not a string.
bool string_equal(const nlohmann::json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

GraphError changed_snapshot() { return GraphError::internal("imported node snapshot changed for one portable ID"); }

// A missing side counts as agreement: none against "a" passes, "a" against "a" passes, "a" against
// "b" fails.
template <class T>
bool agree_where_both(const std::optional<T>& stored, const std::optional<T>& incoming) {
  return !stored || !incoming || *stored == *incoming;
}

}  // namespace

GraphResult<NodeId> imported_node_id(RowId row) { return typed_id<NodeId>(row, "node"); }
GraphResult<LayerId> imported_layer_id(RowId row) { return typed_id<LayerId>(row, "layer"); }
GraphResult<ActionId> imported_action_id(RowId row) { return typed_id<ActionId>(row, "action"); }

GraphResult<void> register_imported_node(ImportedNodeRegistry& registry, ImportedNode node) {
  auto found = registry.find(node.id);
  if (found == registry.end()) {
    // The key is copied out first, because the node, its id included, is moved in the same emplace
    // call.
    std::string key = node.id;
    registry.emplace(std::move(key), std::move(node));
    return {};
  }
  ImportedNode& stored = found->second;
  // The first five fields must match exactly. The three checked with agree_where_both clash only
  // when both snapshots have a value.
  if (stored.id != node.id || stored.kind != node.kind || stored.icon != node.icon || stored.title != node.title ||
      stored.detail != node.detail || !agree_where_both(stored.client_key, node.client_key) ||
      !agree_where_both(stored.authored_detail, node.authored_detail) ||
      !agree_where_both(stored.artifact, node.artifact)) {
    return std::unexpected(changed_snapshot());
  }
  // This pass only compares. Merging waits until every incoming asset has been held against the
  // stored ones, otherwise a late mismatch would leave the stored node half merged. An asset id
  // not stored yet is no conflict.
  for (const ImportedDetailAsset& incoming : node.authored_detail_assets) {
    for (const ImportedDetailAsset& known : stored.authored_detail_assets) {
      if (known.asset_id == incoming.asset_id && known != incoming) return std::unexpected(changed_snapshot());
    }
  }
  // From here on nothing can be refused, and only gaps are filled: a value already stored stays as
  // it is.
  if (!stored.client_key) stored.client_key = std::move(node.client_key);
  if (!stored.authored_detail) stored.authored_detail = std::move(node.authored_detail);
  if (!stored.artifact) stored.artifact = std::move(node.artifact);
  for (ImportedDetailAsset& incoming : node.authored_detail_assets) {
    // The search covers assets appended earlier in this loop too, so an asset id is added at most
    // once.
    const bool listed = std::ranges::any_of(stored.authored_detail_assets, [&](const ImportedDetailAsset& known) {
      return known.asset_id == incoming.asset_id;
    });
    if (!listed) stored.authored_detail_assets.push_back(std::move(incoming));
  }
  // Must follow the merge of authored_detail above. If the stored node was marked omitted and this
  // snapshot brings the detail, the result is (true || false) && !true, so the mark is cleared. It
  // stays set only while no snapshot has supplied the detail.
  stored.authored_detail_omitted =
      (stored.authored_detail_omitted || node.authored_detail_omitted) && !stored.authored_detail;
  return {};
}

std::string imported_occurrence_path(std::size_t index, std::string_view path) {
  // Index 2 with "occurrence.actionId" gives "submittedInputs[2].source.actionId". A path that
  // matches none of the three names leaves the plain "submittedInputs[2].source".
  std::string result = fmt::format("submittedInputs[{}].source", index);
  if (path == "occurrence.presentingInteractionNodeId") {
    result += ".interactionNodeId";
  } else if (path == "occurrence.presentingLayerId") {
    result += ".layerId";
  } else if (path == "occurrence.actionId") {
    result += ".actionId";
  }
  return result;
}

GraphResult<void> validate_imported_routes(const ImportedLayer& layer, std::span<const ImportedEdge> edges) {
  if (!layer.layout) return {};
  // Holds views into the route's own edge ids, which is enough because the layer outlives this
  // call.
  std::set<std::string_view> routed;
  for (const ImportedEdgeRoute& route : layer.layout->edge_routes) {
    // The edge must be listed by the layer and also be among the resolved edges. The second lookup
    // supplies the endpoints used below, so the iterator may not be read before the test against
    // end().
    const bool in_layer = std::ranges::find(layer.edges, route.edge_id) != layer.edges.end();
    auto edge = std::ranges::find_if(edges, [&](const ImportedEdge& e) { return e.id == route.edge_id; });
    if (!in_layer || edge == edges.end()) return std::unexpected(route_error(layer, "edge outside the layer"));
    if (!routed.insert(route.edge_id).second) return std::unexpected(route_error(layer, "duplicate route"));
    if (route.shape && !is_edge_shape(*route.shape)) return std::unexpected(route_error(layer, "unsupported shape"));
    // A route may leave its ends out, but then it may not have waypoints either, as the waypoint
    // rule below requires ends.
    if (!route.ends.empty()) {
      std::vector<std::string_view> ends;
      for (const ImportedEdgeEnd& end : route.ends) ends.push_back(end.node_id);
      std::array<std::string_view, 2> endpoints = {edge->endpoints[0], edge->endpoints[1]};
      // Sorting both sides makes the order of the ends irrelevant: for an edge between a and b,
      // the ends b, a match, while a alone or a, a do not.
      std::ranges::sort(ends);
      std::ranges::sort(endpoints);
      if (!std::ranges::equal(ends, endpoints)) {
        return std::unexpected(route_error(layer, "ends are not the edge's two nodes"));
      }
      for (const ImportedEdgeEnd& end : route.ends) {
        if (end.side && !is_node_side(*end.side)) return std::unexpected(route_error(layer, "unsupported side"));
      }
    }
    if (!route.waypoints.empty()) {
      // The limit is inclusive, and each waypoint uses the same 0 to 1 range as a placement.
      const bool valid = !route.ends.empty() && route.waypoints.size() <= max_route_waypoints &&
                         std::ranges::all_of(route.waypoints, [](const LayoutPoint& point) {
                           return unit_coordinate(point.x) && unit_coordinate(point.y);
                         });
      if (!valid) return std::unexpected(route_error(layer, "invalid waypoints"));
    }
  }
  return {};
}

GraphResult<void> validate_imported_layout(const ImportedLayer& layer, std::span<const ImportedEdge> edges) {
  // Stands before the early return because the rule also holds for a layer without a layout.
  if (layer.default_node_id && std::ranges::find(layer.nodes, *layer.default_node_id) == layer.nodes.end()) {
    return std::unexpected(GraphError::validation("default_node_outside_layer", "defaultNodeId",
                                                  "Imported default node must belong to its layer."));
  }
  if (!layer.layout) return {};
  const ImportedLayerLayout& layout = *layer.layout;
  if (layout.version != layout_version) {
    return std::unexpected(GraphError::internal(
        fmt::format("imported layer {} has unsupported layout version {}", layer.id, layout.version)));
  }
  if (layout.edge_shape && !is_edge_shape(*layout.edge_shape)) {
    return std::unexpected(GraphError::internal(fmt::format("imported layer {} has unsupported edge shape {}", layer.id,
                                                            json::write_text(*layout.edge_shape))));
  }
  if (auto routes = validate_imported_routes(layer, edges); !routes) return routes;
  // Equal counts, membership and no repeats together mean that each node is placed once. With
  // nodes a, b, c and placements a, b, b the count passes here, but the second b fails its insert
  // below.
  if (layout.placements.size() != layer.nodes.size()) {
    return std::unexpected(
        GraphError::internal(fmt::format("imported layer {} layout does not place every node exactly once", layer.id)));
  }
  std::set<std::string_view> placed;
  for (const ImportedNodePlacement& placement : layout.placements) {
    const bool valid = std::ranges::find(layer.nodes, placement.node_id) != layer.nodes.end() &&
                       placed.insert(placement.node_id).second && unit_coordinate(placement.x) &&
                       unit_coordinate(placement.y);
    if (!valid) {
      return std::unexpected(
          GraphError::internal(fmt::format("imported layer {} has an invalid authored layout", layer.id)));
    }
  }
  return {};
}

GraphResult<std::optional<std::string>> imported_routes(const std::optional<ImportedLayerLayout>& layout,
                                                        const std::map<std::string, RowId>& node_rows,
                                                        const std::map<std::string, RowId>& edge_rows) {
  if (!layout || layout->edge_routes.empty()) return std::optional<std::string>{};
  LayerLayout stored;
  stored.version = layout_version;
  // Version and edge shape are fixed values here. Only the routes are carried over; the layout's
  // own edge shape and its placements are not copied.
  stored.edge_shape = "default";
  for (const ImportedEdgeRoute& route : layout->edge_routes) {
    auto edge_row = lookup_materialized(edge_rows, route.edge_id);
    if (!edge_row) return std::unexpected(std::move(edge_row.error()));
    if (*edge_row <= 0) return std::unexpected(GraphError::internal("invalid imported edge"));
    // The reference stays valid for this pass of the loop, as the next route is appended only
    // after this one is complete.
    EdgeRoute& out = stored.edge_routes.emplace_back();
    out.edge_id = EdgeId::unchecked(*edge_row);
    out.shape = route.shape;
    for (const ImportedEdgeEnd& end : route.ends) {
      auto node_row = lookup_materialized(node_rows, end.node_id);
      if (!node_row) return std::unexpected(std::move(node_row.error()));
      if (*node_row <= 0) return std::unexpected(GraphError::internal("invalid imported node"));
      out.ends.push_back(EdgeEnd{NodeId::unchecked(*node_row), end.side});
    }
    out.waypoints = route.waypoints;
  }
  return storage::layers::stored_routes(stored);
}

GraphResult<std::optional<std::string>> imported_source_layer_key(const ImportedNode& node,
                                                                  const ImportedAction& action) {
  // A record without a client key is matched by its portable id instead.
  const std::string& node_key = node.client_key ? *node.client_key : node.id;
  const std::string& action_key = action.client_key ? *action.client_key : action.id;
  if (!node.authored_detail) return std::optional<std::string>{};
  const nlohmann::json& mounts = member(*node.authored_detail, "mounts");
  if (!mounts.is_array()) return std::optional<std::string>{};
  std::optional<std::string> key;
  for (const nlohmann::json& mount : mounts) {
    // Reads capability.action of the mount. A malformed mount yields null here and is skipped
    // below, not reported.
    const nlohmann::json& bound = member(member(mount, "capability"), "action");
    const nlohmann::json& layer_key = member(member(bound, "sourceLayer"), "clientKey");
    if (!string_equal(member(bound, "clientKey"), action_key) ||
        !string_equal(member(member(bound, "sourceNode"), "clientKey"), node_key) || !layer_key.is_string()) {
      continue;
    }
    const auto& text = layer_key.get_ref<const std::string&>();
    // Several mounts may bind the same action if they agree: "x" twice gives "x", but "x" and then
    // "y" is a conflict.
    if (key && *key != text) {
      return std::unexpected(GraphError::validation("imported_source_layer_key_conflict", "authoredDetail",
                                                    "One imported action cannot bind conflicting source layer keys."));
    }
    key = text;
  }
  return key;
}

std::vector<RendererMember> imported_renderer_members(std::span<const ImportedNode> nodes) {
  std::vector<RendererMember> members;
  members.reserve(nodes.size());
  // Keeps the order of the nodes, and passes on only whether an artifact is present, not its
  // content.
  for (const ImportedNode& node : nodes) members.push_back(RendererMember{node.id, node.artifact.has_value()});
  return members;
}

}  // namespace vostrek::graph::import
