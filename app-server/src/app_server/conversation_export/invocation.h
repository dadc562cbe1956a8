/*
 * Holds the records of one exported invocation and the tables that carry them to and from JSON. An
 * ExportInvocation nests its source, its arguments and, when there is one, its current. The Enum
 * and Shape specialisations at the end tie each enumerator and member to its JSON text, so a
 * member added to a struct takes no part in reading or writing until its table names it. The
 * source's icon goes through its own pair of functions, because its key must be present while its
 * value may be null.
 */
#pragma once
// The invocation inventory of an export (version 4): one recorded call of
// an invoke action, with the frozen action it called, the answers it bound
// and its current. The four records refuse unknown keys. Where a key is
// "written as null", an absent value is written as the key with null, so
// the imported history shows every key; other absent values are left out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/conversation_export/accepted_view.h"
#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "support/json/enum.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

enum class ExportInvocationActivator { human, agent };
enum class ExportInvocationCaptureState { draft, accepted };

// Absent values take two forms here: layer_id, description and icon_asset are written as null,
// while presenting_layer_id, capture_state and reusable leave their key out.
struct ExportInvocationSource {
  std::string interaction_node_id;
  std::string action_id;
  std::string parent_node_id;
  std::optional<std::string> layer_id;
  std::optional<std::string> presenting_layer_id;
  std::optional<ExportInvocationCaptureState> capture_state;
  std::string instruction;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> icon;  // the key is required; null is no icon
  std::optional<ExportVisualAssetAssociation> icon_asset;
  // A missing key reads as false, and false is left out again on writing.
  bool icon_asset_omitted = false;
  ExportActionVariant variant = ExportActionVariant::chip;
  std::vector<std::string> input_action_ids;
  // Kept beside the list because an empty input_action_ids alone cannot tell defined bindings with
  // no inputs from bindings that were not defined.
  bool input_bindings_defined = false;
  // Three states: absent leaves the key out, whereas false is a value of its own and is written.
  std::optional<bool> reusable;
  std::string parent_title;
  std::string parent_detail;
  std::string state;  // "draft", "accepted" or "stopped"; the validator's to check

  friend bool operator==(const ExportInvocationSource&, const ExportInvocationSource&) = default;
};

// All three parts are required, so an answer always travels with the action and the source it
// belongs to.
struct ExportInvocationArgument {
  ExportInputSource source;
  ExportInputActionSnapshot action;
  ExportSubmittedInputValue value;

  friend bool operator==(const ExportInvocationArgument&, const ExportInvocationArgument&) = default;
};

// The root is held by id and not by position, so the order of layers does not say which one is the
// root.
struct ExportInvocationCurrent {
  std::string root_layer_id;
  std::vector<ExportResolvedLayer> layers;

  friend bool operator==(const ExportInvocationCurrent&, const ExportInvocationCurrent&) = default;
};

struct ExportInvocation {
  // Zero is only the starting value: the key is required, so a successful read replaces it. The
  // same holds for head_revision.
  std::uint32_t schema_version = 0;
  std::string id;
  std::optional<ExportInvocationActivator> activator;
  ExportInvocationSource source;
  std::string child_interaction_node_id;
  std::optional<std::string> result_turn_id;
  std::string lifecycle;  // "active", "succeeded", "stopped" or "failed"
  std::optional<std::string> safe_reason;
  std::uint64_t head_revision = 0;
  std::optional<std::string> current_layer_id;
  std::optional<std::string> returned_layer_id;
  // Required even when there are none: an invocation without arguments must carry an empty list,
  // and a missing key fails the read.
  std::vector<ExportInvocationArgument> arguments;
  // Absent is written as null, which differs from a present current whose layers are empty.
  std::optional<ExportInvocationCurrent> current;

  friend bool operator==(const ExportInvocation&, const ExportInvocation&) = default;
};

// The activator and capture state as the graph server describes an
// invocation: a JSON text naming a variant, nothing else.
[[nodiscard]] std::expected<ExportInvocationActivator, json::ReadError> read_invocation_activator(
    const nlohmann::json& value);
// For example, the text "draft" gives draft, while an object such as {"draft": null} is an invalid
// type.
[[nodiscard]] std::expected<ExportInvocationCaptureState, json::ReadError> read_invocation_capture_state(
    const nlohmann::json& value);

namespace invocation_detail {
// The source's icon: a required key whose null is no icon.
bool read_nullable_icon(json::Reader& in, std::optional<std::string>& out);
// Writes null for an absent icon, the counterpart of the reader, so that the required key is there
// when the text is read back.
void write_nullable_icon(json::Writer& out, const std::optional<std::string>& icon);
}  // namespace invocation_detail

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Enum<app_server::conversation_export::ExportInvocationActivator> {
  using E = app_server::conversation_export::ExportInvocationActivator;
  // These texts are the form in the file. Renaming an enumerator leaves old files readable;
  // changing a text here does not.
  static constexpr std::pair<std::string_view, E> values[] = {{"human", E::human}, {"agent", E::agent}};
};

template <>
struct Enum<app_server::conversation_export::ExportInvocationCaptureState> {
  using E = app_server::conversation_export::ExportInvocationCaptureState;
  static constexpr std::pair<std::string_view, E> values[] = {{"draft", E::draft}, {"accepted", E::accepted}};
};

template <>
struct Shape<app_server::conversation_export::ExportInvocationSource> {
  using T = app_server::conversation_export::ExportInvocationSource;
  static constexpr std::string_view name = "ExportInvocationSource";
  // The order of the entries is the order of the written keys, so moving one changes the output.
  // "icon" is required with its own functions and not optional, since an optional key could be
  // missing without an error.
  static constexpr auto members = json::members(
      json::required("interactionNodeId", &T::interaction_node_id), json::required("actionId", &T::action_id),
      json::required("parentNodeId", &T::parent_node_id), json::optional("layerId", &T::layer_id),
      json::optional("presentingLayerId", &T::presenting_layer_id, json::omit),
      json::optional("captureState", &T::capture_state, json::omit), json::required("instruction", &T::instruction),
      json::required("label", &T::label), json::optional("description", &T::description),
      json::required("icon", &T::icon,
                     json::with(&app_server::conversation_export::invocation_detail::read_nullable_icon,
                                &app_server::conversation_export::invocation_detail::write_nullable_icon)),
      json::optional("iconAsset", &T::icon_asset),
      json::defaulted("iconAssetOmitted", &T::icon_asset_omitted, json::omit), json::required("variant", &T::variant),
      json::required("inputActionIds", &T::input_action_ids),
      json::required("inputBindingsDefined", &T::input_bindings_defined),
      json::optional("reusable", &T::reusable, json::omit), json::required("parentTitle", &T::parent_title),
      json::required("parentDetail", &T::parent_detail), json::required("state", &T::state));
  // Stated outright because a shape without this line skips unknown keys. It covers the keys of
  // this object; a nested record follows the rule of its own shape.
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportInvocationArgument> {
  using T = app_server::conversation_export::ExportInvocationArgument;
  static constexpr std::string_view name = "ExportInvocationArgument";
  static constexpr auto members = json::members(
      json::required("source", &T::source), json::required("action", &T::action), json::required("value", &T::value));
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportInvocationCurrent> {
  using T = app_server::conversation_export::ExportInvocationCurrent;
  static constexpr std::string_view name = "ExportInvocationCurrent";
  static constexpr auto members =
      json::members(json::required("rootLayerId", &T::root_layer_id), json::required("layers", &T::layers));
  // Covers the keys beside "rootLayerId" and "layers"; the keys inside a layer are for the layer's
  // own shape to judge.
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportInvocation> {
  using T = app_server::conversation_export::ExportInvocation;
  static constexpr std::string_view name = "ExportInvocation";
  // With nothing optional set, the text holds null for "resultTurnId", "safeReason",
  // "currentLayerId", "returnedLayerId" and "current", but has no "activator" key at all.
  static constexpr auto members = json::members(
      json::required("schemaVersion", &T::schema_version), json::required("id", &T::id),
      json::optional("activator", &T::activator, json::omit), json::required("source", &T::source),
      json::required("childInteractionNodeId", &T::child_interaction_node_id),
      json::optional("resultTurnId", &T::result_turn_id), json::required("lifecycle", &T::lifecycle),
      json::optional("safeReason", &T::safe_reason), json::required("headRevision", &T::head_revision),
      json::optional("currentLayerId", &T::current_layer_id), json::optional("returnedLayerId", &T::returned_layer_id),
      json::required("arguments", &T::arguments), json::optional("current", &T::current));
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
