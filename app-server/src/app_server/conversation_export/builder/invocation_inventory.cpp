/*
 * Builds the export's list of invocations and links each one to the turn that resulted from it.
 * attach_invocation_inventory continues the header's list and calls export_invocation for each
 * graph snapshot, which combines the action as captured at invoke time with the source action,
 * parent node and current view. Ids go through the shared PortableIds and free text through the
 * redactor, so that references agree with the rest of the export. The turns must already be in the
 * records, since their origin is set here. invocation_matches_snapshot stands apart and tests
 * whether an action and a result turn belong together.
 */
#include "app_server/conversation_export/builder/invocation_inventory.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/portable_input_bytes.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/view_export.h"
#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/invocation.h"
#include "graph/model/current.h"
#include "graph/model/image_icon.h"
#include "support/json/record.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

namespace ce = conversation_export;

// Null means that the value is not an object or lacks the key; a key holding JSON null still gives
// a pointer. The pointer leads into the object and lasts no longer than it does.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// A member of another type reads as absent rather than as an error, so the fallbacks of the
// callers apply to it as well.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> integer_member(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

// The switch has no default, so compilers can warn about a lifecycle added later; until it is
// handled, it would read as "failed".
std::string_view lifecycle_text(graph::CompletionLifecycle lifecycle) {
  switch (lifecycle) {
    case graph::CompletionLifecycle::active:
      return "active";
    case graph::CompletionLifecycle::succeeded:
      return "succeeded";
    case graph::CompletionLifecycle::stopped:
      return "stopped";
    case graph::CompletionLifecycle::failed:
      break;
  }
  return "failed";
}

std::string_view record_state_text(graph::RecordState state) {
  switch (state) {
    case graph::RecordState::draft:
      return "draft";
    case graph::RecordState::accepted:
      return "accepted";
    case graph::RecordState::stopped:
      break;
  }
  return "stopped";
}

// Carries over what the user submitted, either text or the chosen options. A value that is not
// text has to be a selection, as the result of as_selected() is used without a test.
ce::ExportSubmittedInputValue argument_value(const graph::SubmittedInputValue& value,
                                             const std::unordered_map<std::string, std::string>& keys,
                                             const ProjectPathRedactor& redactor) {
  if (const auto* text = value.as_text()) return ce::ExportSubmittedText{redactor.text(text->text)};
  ce::ExportSubmittedSelection selection;
  for (const auto& option : value.as_selected()->selected) {
    // The keys were rewritten together with the question's options, so a choice must take its key
    // from the same map to still point at its option. A key that the question does not list is
    // only redacted.
    const auto mapped = keys.find(option.key);
    selection.selected.push_back(ce::ExportInputOption{
        mapped != keys.end() ? mapped->second : redactor.text(option.key), redactor.text(option.label), {}});
  }
  return selection;
}

// Fills one record from the snapshot and, on the way, marks the result turn in the records. That
// mark is made before the steps that can fail, so an error returned later leaves the turn's origin
// changed.
std::expected<ce::ExportInvocation, InventoryError> export_invocation(
    const graph::InvocationGraphSnapshot& snapshot, std::string id, std::span<const product::Interaction> interactions,
    const SequenceByInteraction& sequence_by_interaction, std::vector<ce::ConversationExportRecord>& records,
    PortableIds& ids, const ProjectPathRedactor& redactor, const AssociationsByNode& associations) {
  const auto& invocation = snapshot.invocation;
  const auto& action_snapshot = invocation.action_snapshot;
  ce::ExportInvocation out;
  out.schema_version = 1;
  out.id = std::move(id);

  const auto child = invocation.child_interaction_node_id.value();
  const auto result = std::find_if(interactions.begin(), interactions.end(), [&](const product::Interaction& item) {
    return item.graph_node_id && *item.graph_node_id == child;
  });
  // An invocation whose child node belongs to none of these interactions, or to one without a
  // sequence number, is still exported, just without a result turn.
  if (result != interactions.end()) {
    const auto sequence = sequence_by_interaction.find(result->id.value);
    if (sequence != sequence_by_interaction.end()) {
      // The text must equal the id given to the turn record, as the loop below compares the two:
      // sequence 3 looks for "turn:3".
      out.result_turn_id = "turn:" + std::to_string(sequence->second);
      for (auto& record : records) {
        auto* turn = std::get_if<ce::Boxed<ce::ConversationExportTurn>>(&record);
        if (turn && (*turn)->id == *out.result_turn_id) (*turn)->origin = ce::ExportTurnOriginInvocation{out.id};
      }
    }
  }

  // The captured variant takes precedence over the source action's. Unlike the label further down,
  // a captured variant that is not a string fails the export instead of falling back.
  graph::ActionVariant variant = snapshot.source_action.variant;
  if (const auto* value = member(action_snapshot, "variant")) {
    auto text = json::read_value<std::string>(*value);
    if (!text) return std::unexpected(SnapshotJsonError{text.error().with_path()});
    variant = graph::ActionVariant::from_text(*text);
  }
  const auto exported_variant = export_variant(variant);
  if (!exported_variant) {
    return std::unexpected(InvalidExportState{"Invocation has an unsupported source variant"});
  }
  auto& source = out.source;
  source.variant = *exported_variant;

  for (const auto& child_input : snapshot.submitted_inputs) {
    auto question = export_input_action(child_input.action, redactor);
    if (!question) return std::unexpected(std::move(question.error()));
    std::vector<std::string> option_keys;
    for (const auto& option : child_input.action.options) option_keys.push_back(option.key);
    // The whole key list is mapped in one call, and the resulting map then translates the
    // submitted value.
    const auto keys = injective_portable_option_keys(option_keys, redactor);
    ce::ExportInvocationArgument argument;
    argument.action = std::move(*question);
    argument.value = argument_value(child_input.value, keys, redactor);
    // The occurrence tells where the question was shown, while the node comes from the action's
    // own source.
    argument.source.interaction_node_id = ids.node(child_input.occurrence.presenting_interaction_node_id);
    argument.source.layer_id = ids.layer(child_input.occurrence.presenting_layer_id);
    argument.source.action_id = ids.action(child_input.occurrence.action_id);
    argument.source.node_id = ids.node(child_input.source_node_id);
    out.arguments.push_back(std::move(argument));
  }

  // Without a current view the member stays unset, which differs from a view with no layers.
  if (snapshot.current) {
    ce::ExportInvocationCurrent current;
    for (const auto& layer : snapshot.current->layers) {
      auto exported = export_layer(layer, ids, redactor);
      if (!exported) return std::unexpected(std::move(exported.error()));
      current.layers.push_back(std::move(*exported));
    }
    // A second pass because associations are found by the graph's node id, while exported nodes
    // carry portable ones. Nodes are therefore paired by position, within the shorter of the two
    // lists, and a node without associations gets an empty list.
    for (std::size_t l = 0; l < current.layers.size(); ++l) {
      const auto& local = snapshot.current->layers[l].nodes;
      auto& nodes = current.layers[l].nodes;
      for (std::size_t n = 0; n < std::min(local.size(), nodes.size()); ++n) {
        const auto found = associations.find(local[n].id);
        nodes[n].authored_detail_assets =
            found != associations.end() ? found->second : std::vector<ce::ExportVisualAssetAssociation>{};
      }
    }
    current.root_layer_id = ids.layer(snapshot.current->root_layer_id);
    out.current = std::move(current);
  }

  const auto icon = text_member(action_snapshot, "icon");
  bool image = false;
  if (icon) {
    auto read = graph::image_icon(*icon);
    // Text that does not read as an image reference is no error: it is kept as an ordinary icon,
    // and the image flag stays false.
    if (read && read->kind == "image") {
      image = true;
      // An image reference lacking its digest or media type can't be matched and ends up marked as
      // omitted.
      if (read->digest_sha256 && read->media_type) {
        const auto found = associations.find(invocation.parent_node_id);
        if (found != associations.end()) {
          for (const auto& association : found->second) {
            // Asset id, digest and media type must all agree, so an asset with the same id but
            // other content is not attached. Only the parent node's associations are searched.
            if (association.asset_id == read->asset_id && association.digest_sha256 == *read->digest_sha256 &&
                association.media_type == *read->media_type) {
              source.icon_asset = association;
              break;
            }
          }
        }
      }
    }
  }
  // Tells a reader that there was an image whose asset is not included. A symbol icon gives false,
  // and so does an image with a matched asset.
  source.icon_asset_omitted = image && !source.icon_asset;

  // The activator and the capture state below are read strictly: either may be missing, but one
  // that is present and malformed ends the export with its JSON path.
  if (const auto* activator = member(action_snapshot, "activator")) {
    auto read = ce::read_invocation_activator(*activator);
    if (!read) return std::unexpected(SnapshotJsonError{read.error().with_path()});
    out.activator = *read;
  }

  source.interaction_node_id = ids.node(invocation.source_completion_id);
  source.action_id = ids.action(invocation.source_action_id);
  source.parent_node_id = ids.node(invocation.parent_node_id);
  // Both layer ids are optional. A missing or non-integer value leaves its field unset and does
  // not stop the other from being read.
  for (const auto name : {"sourceLayerId", "presentingLayerId"}) {
    const auto* value = member(action_snapshot, name);
    const auto layer = value ? integer_member(*value) : std::nullopt;
    if (!layer) continue;
    auto portable = ids.layer(graph::LayerId::unchecked(*layer));
    (std::string_view(name) == "sourceLayerId" ? source.layer_id : source.presenting_layer_id) = std::move(portable);
  }
  if (const auto* state = member(action_snapshot, "state")) {
    auto read = ce::read_invocation_capture_state(*state);
    if (!read) return std::unexpected(SnapshotJsonError{read.error().with_path()});
    source.capture_state = *read;
  }
  source.instruction = redactor.text(text_member(action_snapshot, "instruction").value_or(""));
  // An empty captured label is kept as it is; only a missing or non-text one falls back to the
  // source action's label.
  const auto label = text_member(action_snapshot, "label");
  source.label = redactor.text(label ? *label : snapshot.source_action.label);
  if (const auto description = text_member(action_snapshot, "description")) {
    source.description = redactor.text(*description);
  }
  if (icon) source.icon = redactor.text(*icon);
  // The flag separates a capture that has the key from one without it, since both can end with an
  // empty list. A value of ["x", 5] sets the flag and exports only action 5, and null sets it with
  // no ids.
  if (const auto* inputs = member(action_snapshot, "inputActionIds")) {
    source.input_bindings_defined = true;
    if (inputs->is_array()) {
      for (const auto& item : *inputs) {
        if (const auto action = integer_member(item)) {
          source.input_action_ids.push_back(ids.action(graph::ActionId::unchecked(*action)));
        }
      }
    }
  }
  if (const auto* reusable = member(action_snapshot, "reusable"); reusable && reusable->is_boolean()) {
    source.reusable = reusable->get<bool>();
  }
  // The parent's texts and the record state come from the graph records in the snapshot, not from
  // the captured action as the label and instruction do.
  source.parent_title = redactor.text(snapshot.parent_node.title);
  source.parent_detail = redactor.text(snapshot.parent_node.detail);
  source.state = std::string(record_state_text(snapshot.source_action.state));

  out.child_interaction_node_id = ids.node(invocation.child_interaction_node_id);
  out.lifecycle = std::string(lifecycle_text(invocation.state.lifecycle));
  if (invocation.state.safe_reason) out.safe_reason = redactor.text(*invocation.state.safe_reason);
  out.head_revision = invocation.state.head_revision;
  // Either layer id may be missing, depending on how far the completion got; the final layer goes
  // out as the returned one.
  if (invocation.state.current_layer_id) out.current_layer_id = ids.layer(*invocation.state.current_layer_id);
  if (invocation.state.final_layer_id) out.returned_layer_id = ids.layer(*invocation.state.final_layer_id);
  return out;
}

}  // namespace

std::expected<void, InventoryError> attach_invocation_inventory(
    std::vector<ce::ConversationExportRecord>& records, std::span<const graph::InvocationGraphSnapshot> snapshots,
    std::span<const product::Interaction> interactions, const SequenceByInteraction& sequence_by_interaction,
    PortableIds& ids, const ProjectPathRedactor& redactor, const AssociationsByNode& associations) {
  // If the first record is not a header, the snapshots are still exported and turns still get
  // their origin, but the list itself is dropped.
  auto* header = records.empty() ? nullptr : std::get_if<ce::Boxed<ce::ConversationExportHeader>>(&records[0]);
  std::vector<ce::ExportInvocation> inventory;
  // Works on a copy, so a failing snapshot leaves the header's own list and version untouched.
  if (header) inventory = (*header)->invocations;
  const std::size_t start = inventory.size();
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    // Numbering continues after the entries already present: with two in the header, the first
    // snapshot becomes "invocation:3".
    auto exported = export_invocation(snapshots[i], "invocation:" + std::to_string(start + i + 1), interactions,
                                      sequence_by_interaction, records, ids, redactor, associations);
    if (!exported) return std::unexpected(std::move(exported.error()));
    inventory.push_back(std::move(*exported));
  }
  // With neither old nor new invocations the version stays as it was.
  if (header && !inventory.empty()) {
    (*header)->invocations = std::move(inventory);
    (*header)->export_version = 4;
  }
  return {};
}

bool invocation_matches_snapshot(const graph::GraphAction& action, const product::Interaction& result,
                                 const graph::AcceptedGraphClosure* result_closure) {
  // An action never converted must still be an invoke, and its text must equal the result's text
  // exactly; the closure plays no part.
  if (!action.converted_from_invoke && !action.resolved_invoke_interaction_id) {
    return action.kind == graph::ActionKind::invoke && action.interaction_text &&
           *action.interaction_text == result.text;
  }
  // A converted action has become an expand navigation without text, whose target must be the root
  // layer of the result's closure; without a closure there is no match. If converted_from_invoke
  // is false, the branch above guarantees that the resolved id is set, so it can be compared with
  // the result's node.
  return action.kind == graph::ActionKind::navigate && result_closure &&
         action.relation == graph::NavigateRelation::expand && !action.interaction_text && action.target_layer_id &&
         *action.target_layer_id == result_closure->root_layer_id &&
         (action.converted_from_invoke ||
          (result.graph_node_id && *result.graph_node_id == action.resolved_invoke_interaction_id->value()));
}

}  // namespace vostrek::app_server::conversation_export_service
