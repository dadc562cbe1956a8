#pragma once
// Layers: small laid-out diagrams of one to eight nodes joined by edges,
// with an authored layout. Drafts pass the validators here before anything
// is stored; readers receive a layer as a `ResolvedLayer`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/edge.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph/model/record_state.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// In the order that messages list them.
inline constexpr std::array<std::string_view, 6> edge_shapes = {"default",    "straight",         "arc-outward",
                                                                "arc-circle", "elbow-horizontal", "elbow-vertical"};
inline constexpr std::array<std::string_view, 4> node_sides = {"top", "right", "bottom", "left"};

inline constexpr std::size_t min_layer_nodes = 1;
inline constexpr std::size_t max_layer_nodes = 8;
// Layers from this many nodes up need a size justification.
inline constexpr std::size_t large_layer_nodes = 6;
inline constexpr std::size_t min_size_justification = 20;
inline constexpr std::size_t max_size_justification = 500;
inline constexpr std::uint32_t layout_version = 1;
inline constexpr std::size_t max_route_waypoints = 4;

bool is_edge_shape(std::string_view shape) noexcept;
bool is_node_side(std::string_view side) noexcept;

// Coordinates are normalized to the layer's box: 0 through 1.
struct LayoutPoint {
  double x = 0;
  double y = 0;

  friend bool operator==(const LayoutPoint&, const LayoutPoint&) = default;
};

struct NodePlacement {
  NodeId node_id;
  double x = 0;
  double y = 0;

  friend bool operator==(const NodePlacement&, const NodePlacement&) = default;
};

struct EdgeEnd {
  NodeId node_id;
  std::optional<std::string> side;

  friend bool operator==(const EdgeEnd&, const EdgeEnd&) = default;
};

struct EdgeRoute {
  EdgeId edge_id;
  std::optional<std::string> shape;
  std::vector<EdgeEnd> ends;
  std::vector<LayoutPoint> waypoints;  // from the first end to the second

  friend bool operator==(const EdgeRoute&, const EdgeRoute&) = default;
};

struct LayerLayout {
  std::uint32_t version = layout_version;
  std::vector<NodePlacement> placements;
  std::optional<std::string> edge_shape;
  std::vector<EdgeRoute> edge_routes;

  friend bool operator==(const LayerLayout&, const LayerLayout&) = default;
};

// A submitted layer as the writer receives it; issue paths use the names
// of the authoring request's members.
struct LayerDraft {
  std::optional<NodeId> default_node_id;
  std::string client_key;
  std::vector<NodeId> nodes;  // display order
  std::vector<EdgeId> edges;
  std::optional<LayerLayout> layout;
  // Checked for layers of 6 to 8 nodes, then dropped: never stored or shown.
  std::optional<std::string> size_justification;
  std::optional<std::string> renderer;
};

// A draft with the member nodes and edges the writer read for it.
struct LayerCandidate {
  const LayerDraft& draft;
  std::vector<GraphNode> nodes;  // in the draft's order
  std::vector<GraphEdge> edges;

  // Five phases, each only when the ones before found nothing: client key,
  // collected draft checks, route ends against the edges, edges inside the
  // layer, connectivity.
  [[nodiscard]] GraphResult<void> validate() const;
};

struct GraphLayer {
  std::optional<NodeId> default_node_id;
  LayerId id;
  std::optional<std::string> client_key;
  std::vector<NodeId> nodes;  // display order
  std::vector<EdgeId> edges;
  std::optional<LayerLayout> layout;
  std::optional<std::string> renderer;  // "artifact" for an artifact layer
  RecordState state = RecordState::draft;

  friend bool operator==(const GraphLayer&, const GraphLayer&) = default;
};

// A layer as one reading interaction sees it.
struct ResolvedLayer {
  GraphLayer layer;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<GraphAction> actions;

  friend bool operator==(const ResolvedLayer&, const ResolvedLayer&) = default;
};

// Every finding of an authored layout against the layer's member node ids
// (in order) and edge ids, as one ValidationIssues error. No layout is the
// single finding "missing_layer_layout".
[[nodiscard]] GraphResult<void> validate_authored_layout(const LayerLayout* layout, std::span<const NodeId> node_ids,
                                                         std::span<const EdgeId> edge_ids);
[[nodiscard]] GraphResult<void> validate_authored_layout(const std::optional<LayerLayout>& layout,
                                                         std::span<const NodeId> node_ids,
                                                         std::span<const EdgeId> edge_ids);

// Routes with exactly two ends must name the two endpoints of their edge.
// Routes of edges not among `edges` are not checked here.
[[nodiscard]] GraphResult<void> validate_edge_route_ends(const LayerLayout& layout, std::span<const GraphEdge> edges);

// Every member reachable from the first one over the edges; else the single
// error "disconnected_layer".
[[nodiscard]] GraphResult<void> validate_connected(std::span<const NodeId> node_ids, std::span<const GraphEdge> edges);

// Appends at most one issue for `value` at "<base_path>.<axis>".
void validate_coordinate(std::string_view base_path, std::string_view axis, std::vector<ValidationIssue>& issues,
                         double value);

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::LayoutPoint> {
  static constexpr std::string_view name = "LayoutPoint";
  static constexpr auto members =
      json::members(json::required("x", &graph::LayoutPoint::x), json::required("y", &graph::LayoutPoint::y));
};

template <>
struct Shape<graph::NodePlacement> {
  static constexpr std::string_view name = "NodePlacement";
  static constexpr auto members =
      json::members(json::required("nodeId", &graph::NodePlacement::node_id),
                    json::required("x", &graph::NodePlacement::x), json::required("y", &graph::NodePlacement::y));
};

template <>
struct Shape<graph::EdgeEnd> {
  static constexpr std::string_view name = "EdgeEnd";
  static constexpr auto members =
      json::members(json::required("nodeId", &graph::EdgeEnd::node_id),
                    json::optional("side", &graph::EdgeEnd::side, json::omit, json::app_may_be_left_off));
};

template <>
struct Shape<graph::EdgeRoute> {
  static constexpr std::string_view name = "EdgeRoute";
  static constexpr auto members =
      json::members(json::required("edgeId", &graph::EdgeRoute::edge_id),
                    json::optional("shape", &graph::EdgeRoute::shape, json::omit, json::app_may_be_left_off),
                    json::defaulted("ends", &graph::EdgeRoute::ends, json::omit),
                    json::defaulted("waypoints", &graph::EdgeRoute::waypoints, json::omit));
};

template <>
struct Shape<graph::LayerLayout> {
  static constexpr std::string_view name = "LayerLayout";
  static constexpr auto members =
      json::members(json::required("version", &graph::LayerLayout::version, json::app_defaulted),
                    json::required("placements", &graph::LayerLayout::placements, json::app_defaulted),
                    json::optional("edgeShape", &graph::LayerLayout::edge_shape, json::omit, json::app_may_be_left_off),
                    json::defaulted("edgeRoutes", &graph::LayerLayout::edge_routes, json::omit));
};

template <>
struct Shape<graph::GraphLayer> {
  static constexpr std::string_view name = "GraphLayer";
  static constexpr auto members = json::members(
      json::optional("defaultNodeId", &graph::GraphLayer::default_node_id, json::omit, json::app_may_be_left_off),
      json::required("id", &graph::GraphLayer::id),
      json::optional("clientKey", &graph::GraphLayer::client_key, json::omit, json::app_may_be_left_off),
      json::required("nodes", &graph::GraphLayer::nodes), json::required("edges", &graph::GraphLayer::edges),
      json::optional("layout", &graph::GraphLayer::layout, json::app_may_be_left_off),
      json::optional("renderer", &graph::GraphLayer::renderer, json::omit, json::app_may_be_left_off),
      json::required("state", &graph::GraphLayer::state));
};

template <>
struct Shape<graph::ResolvedLayer> {
  static constexpr std::string_view name = "ResolvedLayer";
  static constexpr auto members = json::members(
      json::required("layer", &graph::ResolvedLayer::layer), json::required("nodes", &graph::ResolvedLayer::nodes),
      json::required("edges", &graph::ResolvedLayer::edges), json::required("actions", &graph::ResolvedLayer::actions));
};

}  // namespace vostrek::json
