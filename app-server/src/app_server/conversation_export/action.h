#pragma once
// The export form of one graph action: a navigation, an invoke or an input
// question on a node of an accepted layer, and a bound input of the header.
//
// 18 keys, written in declaration order; absent optional values are left
// out, `inputActionIds` when empty and `convertedFromInvoke` when false.
// Unknown keys are skipped and not kept, so the fingerprint of an action is
// that of its known members. Which keys a kind may carry, id forms and
// version gates are the validator's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/graph_records.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "graph/model/icon.h"
#include "support/json/enum.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

enum class ExportActionKind { navigate, invoke, input };
enum class ExportNavigateRelation { expand, reference };
enum class ExportActionVariant { chip, pill, wide, card };

struct ExportAction {
  bool converted_from_invoke = false;
  std::string id;
  std::optional<std::string> client_key;
  std::string source_node_id;
  std::optional<std::string> source_layer_id;
  ExportActionKind kind = ExportActionKind::navigate;
  std::optional<ExportNavigateRelation> relation;
  std::string label;
  ExportActionVariant variant = ExportActionVariant::chip;
  std::optional<std::string> icon;  // a symbol name, or the compact text of an image reference
  std::optional<ExportVisualAssetAssociation> icon_asset;
  std::optional<std::string> description;
  std::optional<std::string> target_layer_id;
  std::optional<std::string> interaction_text;
  std::optional<ExportInputActionSnapshot> input;
  std::vector<std::string> input_action_ids;
  std::optional<bool> reusable;
  ExportRecordState state = ExportRecordState::accepted;

  friend bool operator==(const ExportAction&, const ExportAction&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Enum<app_server::conversation_export::ExportActionKind> {
  using E = app_server::conversation_export::ExportActionKind;
  static constexpr std::pair<std::string_view, E> values[] = {
      {"navigate", E::navigate}, {"invoke", E::invoke}, {"input", E::input}};
};

template <>
struct Enum<app_server::conversation_export::ExportNavigateRelation> {
  using E = app_server::conversation_export::ExportNavigateRelation;
  static constexpr std::pair<std::string_view, E> values[] = {{"expand", E::expand}, {"reference", E::reference}};
};

template <>
struct Enum<app_server::conversation_export::ExportActionVariant> {
  using E = app_server::conversation_export::ExportActionVariant;
  static constexpr std::pair<std::string_view, E> values[] = {
      {"chip", E::chip}, {"pill", E::pill}, {"wide", E::wide}, {"card", E::card}};
};

template <>
struct Shape<app_server::conversation_export::ExportAction> {
  using T = app_server::conversation_export::ExportAction;
  static constexpr std::string_view name = "ExportAction";
  static constexpr auto members = json::members(
      json::defaulted("convertedFromInvoke", &T::converted_from_invoke, json::omit), json::required("id", &T::id),
      json::optional("clientKey", &T::client_key, json::omit), json::required("sourceNodeId", &T::source_node_id),
      json::optional("sourceLayerId", &T::source_layer_id, json::omit), json::required("kind", &T::kind),
      json::optional("relation", &T::relation, json::omit), json::required("label", &T::label),
      json::required("variant", &T::variant), json::optional("icon", &T::icon, json::omit, graph::icon::optional_wire),
      json::optional("iconAsset", &T::icon_asset, json::omit),
      json::optional("description", &T::description, json::omit),
      json::optional("targetLayerId", &T::target_layer_id, json::omit),
      json::optional("interactionText", &T::interaction_text, json::omit),
      json::optional("input", &T::input, json::omit),
      json::defaulted("inputActionIds", &T::input_action_ids, json::omit),
      json::optional("reusable", &T::reusable, json::omit), json::required("state", &T::state));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
