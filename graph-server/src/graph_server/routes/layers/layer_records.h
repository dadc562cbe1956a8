#pragma once
// The body of POST "/api/graph/layers" and the answers of the layer routes.
//
// Every layout value an agent can get wrong (version, coordinates, shapes,
// sides) is read as any JSON value and converted by `layer_draft_from`, so
// a wrong one reaches the layer checks and is answered with their advice
// at its path instead of as an unreadable body. Ids, lists, texts and the
// nesting are read strictly. Unknown members are ignored in all six
// records; each may also be given as an array of its values in member
// order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/ids.h"
#include "graph/model/layer.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct PointRequest {
  nlohmann::json x;
  nlohmann::json y;
};

struct NodePlacementRequest {
  graph::NodeId node_id;
  nlohmann::json x;
  nlohmann::json y;
};

struct EdgeEndRequest {
  graph::NodeId node_id;
  nlohmann::json side;
};

struct EdgeRouteRequest {
  graph::EdgeId edge_id;
  nlohmann::json shape;
  // Absent and null both mean no ends.
  std::optional<std::vector<EdgeEndRequest>> ends;
  std::vector<PointRequest> waypoints;
};

struct LayerLayoutRequest {
  nlohmann::json version;
  std::vector<NodePlacementRequest> placements;
  nlohmann::json edge_shape;
  std::vector<EdgeRouteRequest> edge_routes;
};

struct LayerDraftRequest {
  std::optional<graph::NodeId> default_node_id;
  std::string client_key;
  std::vector<graph::NodeId> nodes;
  std::vector<graph::EdgeId> edges;
  std::optional<LayerLayoutRequest> layout;
  std::optional<std::string> size_justification;
  // Not part of the draft: handed to the writer beside it.
  std::optional<std::string> renderer;
};

// The draft the writer checks; never fails. The renderer is not carried
// over. A version other than a whole number from 0 to 4294967295 becomes 0,
// a coordinate that is not a number becomes NaN, and shapes and sides go
// through `repairable_edge_shape`: the checks then refuse them by name.
graph::LayerDraft layer_draft_from(LayerDraftRequest request);

// null: none; a string: its text; any other value: its compact JSON text.
std::optional<std::string> repairable_edge_shape(const nlohmann::json& value);

struct LayerAnswer {
  graph::GraphLayer layer;
  std::optional<PreviewRecord> preview;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::PointRequest> {
  using T = graph_server::PointRequest;
  static constexpr std::string_view name = "PointRequest";
  static constexpr auto members = json::members(json::defaulted("x", &T::x), json::defaulted("y", &T::y));
};

template <>
struct Shape<graph_server::NodePlacementRequest> {
  using T = graph_server::NodePlacementRequest;
  static constexpr std::string_view name = "NodePlacementRequest";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::defaulted("x", &T::x), json::defaulted("y", &T::y));
};

template <>
struct Shape<graph_server::EdgeEndRequest> {
  using T = graph_server::EdgeEndRequest;
  static constexpr std::string_view name = "EdgeEndRequest";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::defaulted("side", &T::side));
};

template <>
struct Shape<graph_server::EdgeRouteRequest> {
  using T = graph_server::EdgeRouteRequest;
  static constexpr std::string_view name = "EdgeRouteRequest";
  static constexpr auto members = json::members(
      json::required("edgeId", &T::edge_id), json::defaulted("shape", &T::shape),
      json::optional("ends", &T::ends, json::may_be_left_off), json::defaulted("waypoints", &T::waypoints));
};

template <>
struct Shape<graph_server::LayerLayoutRequest> {
  using T = graph_server::LayerLayoutRequest;
  static constexpr std::string_view name = "LayerLayoutRequest";
  static constexpr auto members =
      json::members(json::defaulted("version", &T::version), json::defaulted("placements", &T::placements),
                    json::defaulted("edgeShape", &T::edge_shape), json::defaulted("edgeRoutes", &T::edge_routes));
};

// "defaultNodeId" may be null but not left off in the array form.
template <>
struct Shape<graph_server::LayerDraftRequest> {
  using T = graph_server::LayerDraftRequest;
  static constexpr std::string_view name = "LayerDraftRequest";
  static constexpr auto members =
      json::members(json::optional("defaultNodeId", &T::default_node_id), json::required("clientKey", &T::client_key),
                    json::required("nodes", &T::nodes), json::required("edges", &T::edges),
                    json::optional("layout", &T::layout, json::may_be_left_off),
                    json::optional("sizeJustification", &T::size_justification, json::may_be_left_off),
                    json::optional("renderer", &T::renderer, json::may_be_left_off));
};

template <>
struct Shape<graph_server::LayerAnswer> {
  using T = graph_server::LayerAnswer;
  static constexpr std::string_view name = "LayerAnswer";
  static constexpr auto members =
      json::members(json::required("layer", &T::layer), json::optional("preview", &T::preview, json::omit));
};

}  // namespace vostrek::json
