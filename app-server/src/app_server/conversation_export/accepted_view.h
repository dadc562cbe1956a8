#pragma once
// The immutable accepted view of a turn and its resolved layers: each layer
// snapshot with full copies of the nodes, edges and actions it shows. All
// four keys of each record are required and always written, empty lists
// included; null is refused everywhere; unknown keys are skipped and not
// kept. A resolved layer's written bytes are its fingerprint.
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/graph_records.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

struct ExportResolvedLayer {
  ExportLayer layer;
  std::vector<ExportNode> nodes;
  std::vector<ExportEdge> edges;
  std::vector<ExportAction> actions;

  friend bool operator==(const ExportResolvedLayer&, const ExportResolvedLayer&) = default;
};

struct ExportAcceptedView {
  std::string interaction_node_id;
  ExportAction root_action;
  std::string root_layer_id;
  std::vector<ExportResolvedLayer> layers;

  friend bool operator==(const ExportAcceptedView&, const ExportAcceptedView&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportResolvedLayer> {
  using T = app_server::conversation_export::ExportResolvedLayer;
  static constexpr std::string_view name = "ExportResolvedLayer";
  static constexpr auto members =
      json::members(json::required("layer", &T::layer), json::required("nodes", &T::nodes),
                    json::required("edges", &T::edges), json::required("actions", &T::actions));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportAcceptedView> {
  using T = app_server::conversation_export::ExportAcceptedView;
  static constexpr std::string_view name = "ExportAcceptedView";
  static constexpr auto members = json::members(
      json::required("interactionNodeId", &T::interaction_node_id), json::required("rootAction", &T::root_action),
      json::required("rootLayerId", &T::root_layer_id), json::required("layers", &T::layers));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
