/*
 * Converts export records into the graph's import types, member by member. import_turn is the
 * widest entry: it goes down through contexts, submitted inputs and the accepted view, and from
 * the view through its layers to nodes, edges, actions and layouts. The helpers call import_action
 * and import_input_action for nested records, so an action is mapped the same way wherever it
 * occurs. Records are taken by value and moved from, and lists keep their order. Ids are carried
 * over without checking that they refer to anything, and a failure here is a std::logic_error, not
 * a returned error.
 */
#include "app_server/conversation_import/import_mapping.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_server/conversation_export/accepted_view.h"
#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/graph_records.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/conversation_export/interaction_context.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/turn_origin.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "graph/model/imported.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"

namespace vostrek::app_server::conversation_import {

namespace {

namespace exported = conversation_export;

// The switch has no default case, so a compiler can warn when an enumerator is added without a
// text; the throw is reached only by a value that matches no case.
std::string action_kind_text(exported::ExportActionKind kind) {
  switch (kind) {
    case exported::ExportActionKind::navigate:
      return "navigate";
    case exported::ExportActionKind::invoke:
      return "invoke";
    case exported::ExportActionKind::input:
      return "input";
  }
  throw std::logic_error("unknown export action kind");
}

// Everything that is not expand becomes "reference", so a further relation needs a branch of its
// own here. import_action calls this only when a relation is present; an absent one never turns
// into "reference".
std::string relation_text(exported::ExportNavigateRelation relation) {
  return relation == exported::ExportNavigateRelation::expand ? "expand" : "reference";
}

// Works like action_kind_text: one fixed text per enumerator, and a throw for a value that matches
// none.
std::string variant_text(exported::ExportActionVariant variant) {
  switch (variant) {
    case exported::ExportActionVariant::chip:
      return "chip";
    case exported::ExportActionVariant::pill:
      return "pill";
    case exported::ExportActionVariant::wide:
      return "wide";
    case exported::ExportActionVariant::card:
      return "card";
  }
  throw std::logic_error("unknown export action variant");
}

// Flattens the nested provenance into two plain members. Node detail pictures, a context target's
// icon and an action's icon all pass through here, so a member added to the association has to be
// mapped in this one place.
graph::ImportedDetailAsset detail_asset(exported::ExportVisualAssetAssociation asset) {
  return {.asset_id = std::move(asset.asset_id),
          .digest_sha256 = std::move(asset.digest_sha256),
          .media_type = std::move(asset.media_type),
          .byte_length = asset.byte_length,
          .provenance_source = std::move(asset.provenance.source),
          .provenance_file_name = std::move(asset.provenance.file_name)};
}

// Only the key and the label: nothing else of an option reaches the graph.
std::vector<graph::InputOption> options_of(std::vector<exported::ExportInputOption> options) {
  std::vector<graph::InputOption> out;
  out.reserve(options.size());
  for (auto& option : options)
    out.push_back({.key = std::move(option.key), .label = std::move(option.label), .extra = {}});
  return out;
}

// The omitted mark is reduced to whether it is present: has_value() ignores what the optional
// holds. Authored detail and artifact start as nullopt and are filled in below only if the export
// has them, so absent stays distinct from present but empty.
graph::ImportedNode node_of(exported::ExportNode node) {
  graph::ImportedNode out{.id = std::move(node.id),
                          .client_key = std::move(node.client_key),
                          .kind = std::move(node.kind),
                          .icon = std::move(node.icon),
                          .title = std::move(node.title),
                          .detail = std::move(node.detail),
                          .authored_detail = std::nullopt,
                          .authored_detail_omitted = node.authored_detail_omitted.has_value(),
                          .authored_detail_assets = {},
                          .artifact = std::nullopt};
  if (node.authored_detail) out.authored_detail = node.authored_detail->value();
  if (node.artifact) out.artifact = node.artifact->value();
  out.authored_detail_assets.reserve(node.authored_detail_assets.size());
  for (auto& asset : node.authored_detail_assets) out.authored_detail_assets.push_back(detail_asset(std::move(asset)));
  return out;
}

// Waypoints move across as a whole list, while placements, routes and route ends are rebuilt one
// by one because their graph types differ. A layout with three placements and no routes gives
// three placements and an empty edge_routes.
graph::ImportedLayerLayout layout_of(exported::ExportLayerLayout layout) {
  graph::ImportedLayerLayout out{
      .version = layout.version, .placements = {}, .edge_shape = std::move(layout.edge_shape), .edge_routes = {}};
  out.placements.reserve(layout.placements.size());
  for (auto& placement : layout.placements) {
    out.placements.push_back({.node_id = std::move(placement.node_id), .x = placement.x, .y = placement.y});
  }
  out.edge_routes.reserve(layout.edge_routes.size());
  for (auto& route : layout.edge_routes) {
    graph::ImportedEdgeRoute mapped{.edge_id = std::move(route.edge_id),
                                    .shape = std::move(route.shape),
                                    .ends = {},
                                    .waypoints = std::move(route.waypoints)};
    mapped.ends.reserve(route.ends.size());
    for (auto& end : route.ends)
      mapped.ends.push_back({.node_id = std::move(end.node_id), .side = std::move(end.side)});
    // Pushed only once its ends are filled, since the route is moved away here.
    out.edge_routes.push_back(std::move(mapped));
  }
  return out;
}

// The layer's own nodes and edges lists move over unchanged; the node and edge records beside the
// layer are mapped in resolved_layer_of. A layer without a layout keeps nullopt, not an empty
// layout.
graph::ImportedLayer layer_of(exported::ExportLayer layer) {
  graph::ImportedLayer out{.default_node_id = std::move(layer.default_node_id),
                           .id = std::move(layer.id),
                           .client_key = std::move(layer.client_key),
                           .nodes = std::move(layer.nodes),
                           .edges = std::move(layer.edges),
                           .layout = std::nullopt,
                           .renderer = std::move(layer.renderer)};
  if (layer.layout) out.layout = layout_of(std::move(*layer.layout));
  return out;
}

// Joins the layer with the records that come with it. The four parts are mapped independently, so
// nothing here makes sure that the layer's lists and the records agree.
graph::ImportedResolvedLayer resolved_layer_of(exported::ExportResolvedLayer resolved) {
  graph::ImportedResolvedLayer out{
      .layer = layer_of(std::move(resolved.layer)), .nodes = {}, .edges = {}, .actions = {}};
  out.nodes.reserve(resolved.nodes.size());
  for (auto& node : resolved.nodes) out.nodes.push_back(node_of(std::move(node)));
  out.edges.reserve(resolved.edges.size());
  for (auto& edge : resolved.edges) {
    out.edges.push_back({.id = std::move(edge.id), .endpoints = std::move(edge.endpoints)});
  }
  out.actions.reserve(resolved.actions.size());
  for (auto& action : resolved.actions) out.actions.push_back(import_action(std::move(action)));
  return out;
}

// The root action takes the same path as the actions inside the layers. root_layer_id is carried
// over as it is, without a check that one of the mapped layers has that id.
graph::ImportedAcceptedView accepted_view_of(exported::ExportAcceptedView view) {
  graph::ImportedAcceptedView out{.interaction_node_id = std::move(view.interaction_node_id),
                                  .root_action = import_action(std::move(view.root_action)),
                                  .root_layer_id = std::move(view.root_layer_id),
                                  .layers = {}};
  out.layers.reserve(view.layers.size());
  for (auto& layer : view.layers) out.layers.push_back(resolved_layer_of(std::move(layer)));
  return out;
}

// A context's target becomes a node of its own; its one icon picture, when
// it has one, is the node's only detail asset.
graph::ImportedInteractionContext context_of(exported::ExportInteractionContext context) {
  // An exported target has no source for a client key, authored detail or artifact, so these stay
  // nullopt; the omitted mark is false, so the node does not claim that a detail was left out.
  graph::ImportedNode target{.id = std::move(context.target.id),
                             .client_key = std::nullopt,
                             .kind = std::move(context.target.kind),
                             .icon = std::move(context.target.icon),
                             .title = std::move(context.target.title),
                             .detail = std::move(context.target.detail),
                             .authored_detail = std::nullopt,
                             .authored_detail_omitted = false,
                             .authored_detail_assets = {},
                             .artifact = std::nullopt};
  if (context.target.icon_asset)
    target.authored_detail_assets.push_back(detail_asset(std::move(*context.target.icon_asset)));
  // The nested source is split into two members here, unlike a submitted input's source, which
  // stays nested.
  return {.id = std::move(context.id),
          .target = std::move(target),
          .source_interaction_node_id = std::move(context.source.interaction_node_id),
          .source_layer_id = std::move(context.source.layer_id),
          .annotations = std::move(context.annotations)};
}

// Text is tried first and everything else is taken as a selection; std::get would throw
// std::bad_variant_access for a third alternative, so a new kind of value needs its own branch
// before it.
graph::SubmittedInputValue value_of(exported::ExportSubmittedInputValue value) {
  if (auto* text = std::get_if<exported::ExportSubmittedText>(&value)) {
    return graph::SubmittedInputValue::text(std::move(text->text));
  }
  return graph::SubmittedInputValue::selection(
      options_of(std::move(std::get<exported::ExportSubmittedSelection>(value).selected)));
}

// The action here is a snapshot carried by the input itself, not looked up among the view's
// actions. It goes through import_input_action, so an unsupported control makes this throw as
// well.
graph::ImportedSubmittedInput submitted_input_of(exported::ExportSubmittedInput input) {
  return {.id = std::move(input.id),
          .root_turn_id = std::move(input.root_turn_id),
          .source = {.interaction_node_id = std::move(input.source.interaction_node_id),
                     .layer_id = std::move(input.source.layer_id),
                     .action_id = std::move(input.source.action_id),
                     .node_id = std::move(input.source.node_id)},
          .action = import_input_action(std::move(input.action)),
          .value = value_of(std::move(input.value))};
}

}  // namespace

// Serves both the input of an action and the snapshot inside a submitted input. The caller must
// have turned away snapshots with an unsupported control beforehand: the graph side gets no value
// for it, and the exception passes up through import_action and import_turn.
graph::InputAction import_input_action(exported::ExportInputActionSnapshot snapshot) {
  graph::InputControl control = graph::InputControl::text;
  switch (snapshot.control) {
    case exported::ExportInputControl::text:
      control = graph::InputControl::text;
      break;
    case exported::ExportInputControl::single_select:
      control = graph::InputControl::single_select;
      break;
    case exported::ExportInputControl::multi_select:
      control = graph::InputControl::multi_select;
      break;
    case exported::ExportInputControl::unsupported:
      throw std::logic_error("an imported input action has the control \"unsupported\"");
  }
  graph::InputAction out{.control = control,
                         .prompt = std::move(snapshot.prompt),
                         .options = options_of(std::move(snapshot.options)),
                         .minimum_selections = std::nullopt,
                         .extra = {}};
  // Set only when given, so that no minimum stays distinct from a minimum of 0: absent gives
  // nullopt, 0 gives an optional holding 0.
  if (snapshot.minimum_selections) out.minimum_selections = *snapshot.minimum_selections;
  return out;
}

// Maps what is there without checking that the members suit the kind. For example, a navigate
// action with relation expand and variant chip gives "navigate", "expand" and "chip", with input
// and icon_asset left as nullopt if the export has none.
graph::ImportedAction import_action(exported::ExportAction action) {
  graph::ImportedAction out{.reusable = action.reusable,
                            .converted_from_invoke = action.converted_from_invoke,
                            .id = std::move(action.id),
                            .client_key = std::move(action.client_key),
                            .source_node_id = std::move(action.source_node_id),
                            .source_layer_id = std::move(action.source_layer_id),
                            .kind = action_kind_text(action.kind),
                            .relation = std::nullopt,
                            .label = std::move(action.label),
                            .variant = variant_text(action.variant),
                            .icon = std::move(action.icon),
                            .description = std::move(action.description),
                            .target_layer_id = std::move(action.target_layer_id),
                            .interaction_text = std::move(action.interaction_text),
                            .input_action_ids = std::move(action.input_action_ids),
                            .input = std::nullopt,
                            .icon_asset = std::nullopt};
  // Relation, input and icon need a conversion, so they are set after the plain members. Each
  // member of the action is moved from just once, which keeps these reads valid after the moves
  // above.
  if (action.relation) out.relation = relation_text(*action.relation);
  if (action.input) out.input = import_input_action(std::move(*action.input));
  if (action.icon_asset) out.icon_asset = detail_asset(std::move(*action.icon_asset));
  return out;
}

// A turn with two contexts, one submitted input and no accepted view gives lists of two and one
// and a nullopt view. The turn's own id is kept as source_turn_id. Exceptions from the nested
// mappings are not caught, so either the whole turn is mapped or nothing is returned.
graph::ImportedTurn import_turn(exported::ConversationExportTurn turn) {
  graph::ImportedTurn out{.source_turn_id = std::move(turn.id),
                          .text = std::move(turn.text),
                          .interaction_node_id = std::move(turn.interaction_node_id),
                          .invoke_origin = std::nullopt,
                          .contexts = {},
                          .submitted_inputs = {},
                          .accepted_view = std::nullopt};
  // Only a turn made by an action names where it came from; an invocation's
  // id stays behind.
  if (auto* origin = std::get_if<exported::ExportTurnOriginAction>(&turn.origin)) {
    // Two members share a name: the outer source_turn_id is this turn's own id, the one in here is
    // the turn id that the origin names.
    out.invoke_origin = graph::ImportedInvokeOrigin{.source_turn_id = std::move(origin->source_turn_id),
                                                    .source_action_id = std::move(origin->source_action_id)};
  }
  out.contexts.reserve(turn.contexts.size());
  for (auto& context : turn.contexts) out.contexts.push_back(context_of(std::move(context)));
  out.submitted_inputs.reserve(turn.submitted_inputs.size());
  for (auto& input : turn.submitted_inputs) out.submitted_inputs.push_back(submitted_input_of(std::move(input)));
  // Without an accepted view the result stays nullopt, which differs from a view that has no
  // layers.
  if (turn.accepted_view) out.accepted_view = accepted_view_of(std::move(*turn.accepted_view));
  return out;
}

}  // namespace vostrek::app_server::conversation_import
