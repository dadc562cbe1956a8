#pragma once
// The contexts of a turn: nodes of earlier accepted views attached to the
// message, with where they occurred and their annotations. A context's
// written bytes are its definition across the file, so the writer is
// deterministic; unknown keys are skipped and not kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/graph_records.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "graph/model/icon.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

// The target node as it was accepted.
struct ExportContextTargetSnapshot {
  std::string id;
  std::string kind;
  std::string icon;  // a symbol name, or the compact text of an image reference
  std::optional<ExportVisualAssetAssociation> icon_asset;
  std::string title;
  std::string detail;
  ExportRecordState state = ExportRecordState::accepted;

  friend bool operator==(const ExportContextTargetSnapshot&, const ExportContextTargetSnapshot&) = default;
};

// Where the target occurred; the owner turn from export version 3 on.
struct ExportContextSource {
  std::optional<std::string> owner_turn_id;
  std::string interaction_node_id;
  std::string layer_id;

  friend bool operator==(const ExportContextSource&, const ExportContextSource&) = default;
};

struct ExportInteractionContext {
  std::string id;
  ExportContextTargetSnapshot target;
  ExportContextSource source;
  std::vector<std::string> annotations;  // always written, empty included

  friend bool operator==(const ExportInteractionContext&, const ExportInteractionContext&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportContextTargetSnapshot> {
  using T = app_server::conversation_export::ExportContextTargetSnapshot;
  static constexpr std::string_view name = "ExportContextTargetSnapshot";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("kind", &T::kind),
      json::required("icon", &T::icon, graph::icon::wire), json::optional("iconAsset", &T::icon_asset, json::omit),
      json::required("title", &T::title), json::required("detail", &T::detail), json::required("state", &T::state));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportContextSource> {
  using T = app_server::conversation_export::ExportContextSource;
  static constexpr std::string_view name = "ExportContextSource";
  static constexpr auto members = json::members(json::optional("ownerTurnId", &T::owner_turn_id, json::omit),
                                                json::required("interactionNodeId", &T::interaction_node_id),
                                                json::required("layerId", &T::layer_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportInteractionContext> {
  using T = app_server::conversation_export::ExportInteractionContext;
  static constexpr std::string_view name = "ExportInteractionContext";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("target", &T::target),
                    json::required("source", &T::source), json::defaulted("annotations", &T::annotations));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
