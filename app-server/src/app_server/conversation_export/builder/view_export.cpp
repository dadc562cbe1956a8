/*
 * Converts accepted graph records into their portable form, from a whole resolved layer down to
 * its nodes, edges, actions and input questions. `export_layer` calls the record exporters and
 * passes their first error up, so a layer is written whole or not at all. Graph ids go through the
 * caller's `PortableIds`, which makes references between records agree, and the order of those
 * calls decides which ids are drawn first. The redactor handles text, and its share mode also
 * replaces client keys and can drop artifacts.
 */
#include "app_server/conversation_export/builder/view_export.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/portable_input_bytes.h"
#include "app_server/conversation_export/builder/json_redaction.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

namespace ce = conversation_export;

InvalidExportState not_accepted(std::string_view kind, std::int64_t id) {
  return InvalidExportState{std::string(kind) + " " + std::to_string(id) + " is not accepted"};
}

// An absent text stays absent and does not become an empty string, so the file keeps the
// difference.
std::optional<std::string> redacted(const std::optional<std::string>& text, const ProjectPathRedactor& redactor) {
  if (!text) return std::nullopt;
  return redactor.text(*text);
}

}  // namespace

// An unsupported variant gives an empty result, which `export_action` reports as an error together
// with the variant's text.
std::optional<ce::ExportActionVariant> export_variant(const graph::ActionVariant& variant) {
  switch (variant.kind()) {
    case graph::ActionVariant::Kind::chip:
      return ce::ExportActionVariant::chip;
    case graph::ActionVariant::Kind::pill:
      return ce::ExportActionVariant::pill;
    case graph::ActionVariant::Kind::wide:
      return ce::ExportActionVariant::wide;
    case graph::ActionVariant::Kind::card:
      return ce::ExportActionVariant::card;
    case graph::ActionVariant::Kind::unsupported:
      break;
  }
  return std::nullopt;
}

// Unlike the variant, an unsupported control has a portable value and is passed through.
// `export_input_action` refuses such a control before it gets here.
ce::ExportInputControl export_control(graph::InputControl control) {
  switch (control) {
    case graph::InputControl::text:
      return ce::ExportInputControl::text;
    case graph::InputControl::single_select:
      return ce::ExportInputControl::single_select;
    case graph::InputControl::multi_select:
      return ce::ExportInputControl::multi_select;
    case graph::InputControl::unsupported:
      break;
  }
  return ce::ExportInputControl::unsupported;
}

ExportStateResult<ce::ExportInputActionSnapshot> export_input_action(const graph::InputAction& question,
                                                                     const ProjectPathRedactor& redactor) {
  if (question.control == graph::InputControl::unsupported) {
    return std::unexpected(InvalidExportState{"accepted input action has an unsupported control"});
  }
  // The keys are mapped together rather than one by one, so that different keys which redact to
  // the same text can still be told apart. Each option's key is in the list, so the `at` below
  // finds it.
  std::vector<std::string> keys;
  keys.reserve(question.options.size());
  for (const auto& option : question.options) keys.push_back(option.key);
  const auto portable_keys = injective_portable_option_keys(keys, redactor);

  ce::ExportInputActionSnapshot snapshot;
  snapshot.control = export_control(question.control);
  snapshot.prompt = redactor.text(question.prompt);
  snapshot.options.reserve(question.options.size());
  for (const auto& option : question.options) {
    snapshot.options.push_back(ce::ExportInputOption{portable_keys.at(option.key), redactor.text(option.label), {}});
  }
  if (question.minimum_selections) {
    // Checked before the cast, which would wrap without notice: 4294967296 would be written as a
    // minimum of 0.
    if (*question.minimum_selections > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(InvalidExportState{"accepted input action minimum exceeds portable range"});
    }
    snapshot.minimum_selections = static_cast<std::uint32_t>(*question.minimum_selections);
  }
  return snapshot;
}

ExportStateResult<ce::ExportAction> export_action(const graph::GraphAction& action, PortableIds& ids,
                                                  const ProjectPathRedactor& redactor) {
  // These checks run before any id is drawn, so an action refused here leaves the id counters
  // untouched. A failure in the question further down comes after ids have been drawn.
  if (action.state != graph::RecordState::accepted) return std::unexpected(not_accepted("action", action.id.value()));
  if (action.kind == graph::ActionKind::interaction_context) {
    return std::unexpected(InvalidExportState{"interaction context actions are not exported as graph actions"});
  }
  const auto variant = export_variant(action.variant);
  if (!variant) {
    return std::unexpected(InvalidExportState{"accepted action " + std::to_string(action.id.value()) +
                                              " has unsupported variant " + std::string(action.variant.text())});
  }
  ce::ExportAction out;
  out.variant = *variant;
  out.id = ids.action(action.id);
  // In share mode the portable id stands in for the client key, so the original key text does not
  // leave. Otherwise the key is kept, redacted, and may be absent.
  if (redactor.share_mode()) {
    out.client_key = out.id;
  } else {
    out.client_key = redacted(action.client_key, redactor);
  }
  out.source_node_id = ids.node(action.source_node_id);
  if (action.source_layer_id) out.source_layer_id = ids.layer(*action.source_layer_id);
  out.label = redactor.text(action.label);
  out.icon = redacted(action.icon, redactor);
  out.description = redacted(action.description, redactor);
  // A target layer is written for navigate actions alone. On another kind it is left out without
  // an error, and no layer id is drawn for it.
  if (action.kind == graph::ActionKind::navigate && action.target_layer_id) {
    out.target_layer_id = ids.layer(*action.target_layer_id);
  }
  out.interaction_text = redacted(action.interaction_text, redactor);
  if (action.question) {
    auto input = export_input_action(*action.question, redactor);
    if (!input) return std::unexpected(std::move(input.error()));
    out.input = std::move(*input);
  }
  out.input_action_ids.reserve(action.input_action_ids.size());
  for (const auto id : action.input_action_ids) out.input_action_ids.push_back(ids.action(id));
  // The last arm takes whatever is neither navigate nor invoke. Context actions were refused at
  // the top, so they cannot end up written as input.
  out.kind = action.kind == graph::ActionKind::navigate ? ce::ExportActionKind::navigate
             : action.kind == graph::ActionKind::invoke ? ce::ExportActionKind::invoke
                                                        : ce::ExportActionKind::input;
  if (action.relation) {
    out.relation = *action.relation == graph::NavigateRelation::expand ? ce::ExportNavigateRelation::expand
                                                                       : ce::ExportNavigateRelation::reference;
  }
  out.reusable = action.reusable;
  // An action counts as converted when it is marked so or when it has a resolved invoke
  // interaction. The id of that interaction is not written; this flag is its only trace in the
  // file.
  out.converted_from_invoke = action.converted_from_invoke || action.resolved_invoke_interaction_id.has_value();
  return out;
}

ExportStateResult<ce::ExportNode> export_node(const graph::GraphNode& node, PortableIds& ids,
                                              const ProjectPathRedactor& redactor) {
  if (node.state != graph::RecordState::accepted) return std::unexpected(not_accepted("node", node.id.value()));
  ce::ExportNode out;
  // Authored detail is all or nothing: it is written whole, or left out with the reason recorded
  // in its place. A reason other than "private-path" is recorded as sensitive data.
  if (node.authored_detail) {
    const auto omission = authored_detail_omission(redactor, *node.authored_detail);
    if (!omission) {
      out.authored_detail = json::SharedValue(*node.authored_detail);
    } else {
      out.authored_detail_omitted = *omission == "private-path" ? ce::ExportAuthoredDetailOmission::private_path
                                                                : ce::ExportAuthoredDetailOmission::sensitive_data;
    }
  }
  out.id = ids.node(node.id);
  if (redactor.share_mode()) {
    out.client_key = out.id;
  } else {
    out.client_key = redacted(node.client_key, redactor);
  }
  out.kind = redactor.text(node.kind);
  out.icon = redactor.text(node.icon);
  out.title = redactor.text(node.title);
  out.detail = redactor.text(node.detail);
  // In share mode an artifact with sensitive content is dropped and, unlike authored detail,
  // leaves no reason behind. Outside share mode the check is not run and the artifact is copied
  // unredacted. `export_layer` relies on the missing value when it decides about the renderer.
  if (node.artifact && !(redactor.share_mode() && contains_sensitive_json(redactor, *node.artifact))) {
    out.artifact = json::SharedValue(*node.artifact);
  }
  return out;
}

// Takes no redactor because only ids are written. The two endpoints keep their order.
ExportStateResult<ce::ExportEdge> export_edge(const graph::GraphEdge& edge, PortableIds& ids) {
  if (edge.state != graph::RecordState::accepted) return std::unexpected(not_accepted("edge", edge.id.value()));
  ce::ExportEdge out;
  out.id = ids.edge(edge.id);
  out.endpoints[0] = ids.node(edge.endpoints[0]);
  out.endpoints[1] = ids.node(edge.endpoints[1]);
  return out;
}

ExportStateResult<ce::ExportResolvedLayer> export_layer(const graph::ResolvedLayer& resolved, PortableIds& ids,
                                                        const ProjectPathRedactor& redactor) {
  const auto& layer = resolved.layer;
  if (layer.state != graph::RecordState::accepted) return std::unexpected(not_accepted("layer", layer.id.value()));
  ce::ExportResolvedLayer out;
  // Nodes come before edges, edges before actions, and the layer's own record last. Ids are
  // numbered as they are first asked for, so moving one of these loops would change the ids in the
  // file even though the content is the same.
  out.nodes.reserve(resolved.nodes.size());
  for (const auto& node : resolved.nodes) {
    auto exported = export_node(node, ids, redactor);
    if (!exported) return std::unexpected(std::move(exported.error()));
    out.nodes.push_back(std::move(*exported));
  }
  out.edges.reserve(resolved.edges.size());
  for (const auto& edge : resolved.edges) {
    auto exported = export_edge(edge, ids);
    if (!exported) return std::unexpected(std::move(exported.error()));
    out.edges.push_back(std::move(*exported));
  }
  out.actions.reserve(resolved.actions.size());
  for (const auto& action : resolved.actions) {
    auto exported = export_action(action, ids, redactor);
    if (!exported) return std::unexpected(std::move(exported.error()));
    out.actions.push_back(std::move(*exported));
  }
  auto& record = out.layer;
  if (layer.default_node_id) record.default_node_id = ids.node(*layer.default_node_id);
  record.id = ids.layer(layer.id);
  if (redactor.share_mode()) {
    record.client_key = record.id;
  } else {
    record.client_key = redacted(layer.client_key, redactor);
  }
  // These lists use the same `ids` as the records exported above, so an entry here has the same
  // portable id as its record.
  record.nodes.reserve(layer.nodes.size());
  for (const auto id : layer.nodes) record.nodes.push_back(ids.node(id));
  record.edges.reserve(layer.edges.size());
  for (const auto id : layer.edges) record.edges.push_back(ids.edge(id));
  if (layer.layout) {
    ce::ExportLayerLayout layout;
    layout.version = layer.layout->version;
    // Placements, routes and route ends have just their ids translated. Coordinates, shapes, sides
    // and waypoints are copied unchanged and in the same order.
    for (const auto& placement : layer.layout->placements) {
      layout.placements.push_back(ce::ExportNodePlacement{ids.node(placement.node_id), placement.x, placement.y});
    }
    layout.edge_shape = layer.layout->edge_shape;
    for (const auto& route : layer.layout->edge_routes) {
      ce::ExportEdgeRoute exported;
      exported.edge_id = ids.edge(route.edge_id);
      exported.shape = route.shape;
      for (const auto& end : route.ends) exported.ends.push_back(ce::ExportEdgeEnd{ids.node(end.node_id), end.side});
      exported.waypoints = route.waypoints;
      layout.edge_routes.push_back(std::move(exported));
    }
    record.layout = std::move(layout);
  }
  // The renderer is kept only if each exported node still has its artifact. The check looks at
  // `out.nodes` and not at the graph's nodes, because share mode may have dropped some: with three
  // nodes and one artifact dropped, the layer goes out without a renderer. A layer with no nodes
  // keeps it.
  if (layer.renderer) {
    bool every_node_has_artifact = true;
    for (const auto& node : out.nodes) every_node_has_artifact = every_node_has_artifact && node.artifact.has_value();
    if (every_node_has_artifact) record.renderer = layer.renderer;
  }
  return out;
}

}  // namespace vostrek::app_server::conversation_export_service
