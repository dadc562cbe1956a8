/*
 * Builds the list of context attachments that an exported interaction carries, and refuses the
 * export with an InvalidExportState when the stored views of them disagree. export_contexts first
 * checks which kind of input it was given, then has the contexts built either afresh from the
 * graph or from an imported turn's record checked against the graph. It then attaches image assets
 * and renumbers imported owners. enrich_context_owners works afterwards on assembled records,
 * finding contexts by the portable action ids held in PortableIds. context_image_nodes picks out
 * the target nodes whose icons pin an asset.
 */
#include "app_server/conversation_export/builder/turn_contexts.h"

#include <utility>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/shared_operations.h"
#include "app_server/conversation_export/turn.h"
#include "graph/model/image_icon.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

namespace ce = conversation_export;

// Compared byte for byte as a suffix of a redacted detail in from_import, so a change to the
// wording, the blank line or the underscores makes such details stop matching their records.
constexpr std::string_view private_detail_notice =
    "\n\n_Visual detail omitted from the exported conversation because it contained a private project path._";

// Yields nothing both for an icon that does not parse and for one of another kind, so the caller
// treats either as needing no asset.
std::optional<graph::ImageIcon> read_image_icon(std::string_view icon) {
  auto read = graph::image_icon(icon);
  if (!read || read->kind != "image") return std::nullopt;
  return std::move(*read);
}

InvalidExportState lost_materialization(const product::Interaction& interaction) {
  return InvalidExportState{"imported interaction " + interaction.id.to_string() +
                            " lost its graph context materialization"};
}

InvalidExportState unbound_durable(const product::Interaction& interaction, std::size_t intents) {
  return InvalidExportState{"interaction " + interaction.id.to_string() + " has " + std::to_string(intents) +
                            " durable context attachment(s) whose graph authority is not yet bound; retry export "
                            "after interaction recovery"};
}

// Expects as many actions as contexts, which export_contexts has checked, because both are read by
// the same index. The first bad pair ends the whole build; no partial list is returned.
ExportStateResult<std::vector<ce::ExportInteractionContext>> from_graph(const product::Interaction& interaction,
                                                                        const RuntimeContextInput& input,
                                                                        const ProjectPathRedactor& redactor,
                                                                        PortableIds& ids) {
  std::vector<ce::ExportInteractionContext> contexts;
  contexts.reserve(input.input.contexts.size());
  for (std::size_t i = 0; i < input.input.contexts.size(); ++i) {
    const auto& context = input.input.contexts[i];
    const auto& action = input.actions[i];
    // Equal counts do not prove that the pairs line up, so the node id and the raw annotations
    // must agree too. Otherwise a context could go out under another action's id and source.
    if (context.target_node.id != action.target.node_id || context.annotations != action.annotations) {
      return std::unexpected(
          InvalidExportState{"interaction " + interaction.id.to_string() + " context input and provenance disagree"});
    }
    if (context.target_node.state != graph::RecordState::accepted) {
      return std::unexpected(
          InvalidExportState{"context target " + std::to_string(context.target_node.id.value()) + " is not accepted"});
    }
    if (action.state != graph::RecordState::accepted) {
      return std::unexpected(
          InvalidExportState{"context action " + std::to_string(action.id.value()) + " is not accepted"});
    }
    ce::ExportInteractionContext out;
    // Internal ids are replaced by portable ones and free text goes through the redactor. The
    // owner turn is not set here; enrich_context_owners can fill it in later, using this id as its
    // key.
    out.id = ids.action(action.id);
    out.target.id = ids.node(context.target_node.id);
    out.target.kind = redactor.text(context.target_node.kind);
    out.target.icon = redactor.text(context.target_node.icon);
    out.target.title = redactor.text(context.target_node.title);
    out.target.detail = redactor.text(context.target_node.detail);
    out.source.interaction_node_id = ids.node(action.target.source_interaction_node_id);
    out.source.layer_id = ids.layer(action.target.source_layer_id);
    out.annotations.reserve(context.annotations.size());
    for (const auto& annotation : context.annotations) out.annotations.push_back(redactor.text(annotation));
    contexts.push_back(std::move(out));
  }
  return contexts;
}

// Pairs context, action and imported record by position, so a reordered list fails as surely as an
// edited one. The record supplies the ids and source of the result, the graph its icon and detail.
ExportStateResult<std::vector<ce::ExportInteractionContext>> from_import(
    const product::Interaction& interaction, const RuntimeContextInput& input,
    const std::vector<ce::ExportInteractionContext>& imported, const ProjectPathRedactor& redactor) {
  const std::string id = interaction.id.to_string();
  if (imported.size() != input.input.contexts.size()) {
    return std::unexpected(
        InvalidExportState{"imported interaction " + id + " context inventory no longer matches its portable record"});
  }
  std::vector<ce::ExportInteractionContext> contexts;
  contexts.reserve(imported.size());
  for (std::size_t i = 0; i < imported.size(); ++i) {
    const auto& graph_context = input.input.contexts[i];
    const auto& action = input.actions[i];
    const auto& record = imported[i];
    const auto& target = graph_context.target_node;
    const bool node = target.id == action.target.node_id;
    // Annotations are compared raw across all three sources and redacted only on output, whereas
    // kind, icon, title and detail are compared after the graph side is redacted.
    const bool annotations =
        graph_context.annotations == record.annotations && record.annotations == action.annotations;
    const bool kind = redactor.text(target.kind) == record.target.kind;
    const bool icon = portable_icon_matches(redactor.text(target.icon), record.target.icon);
    const bool title = redactor.text(target.title) == record.target.title;
    const std::string detail_text = redactor.text(target.detail);
    const bool detail_exact = detail_text == record.target.detail;
    // A record holding "Chart" matches a graph detail of "Chart" or of "Chart" followed by the
    // notice, but not one with any other addition.
    const bool detail = detail_exact || detail_text == record.target.detail + std::string(private_detail_notice);
    if (!(node && annotations && kind && icon && title && detail)) {
      const auto flag = [](bool value) { return value ? "true" : "false"; };
      return std::unexpected(InvalidExportState{
          "imported interaction " + id + " context no longer matches its immutable portable snapshot (node=" +
          flag(node) + ", annotations=" + flag(annotations) + ", kind=" + flag(kind) + ", icon=" + flag(icon) +
          ", title=" + flag(title) + ", detail=" + flag(detail_exact) + ")"});
    }
    // Copying the record keeps its id, source, kind and title. The detail comes from the graph, so
    // a notice accepted above stays in the output.
    ce::ExportInteractionContext out = record;
    out.target.icon = redactor.text(target.icon);
    out.target.detail = detail_text;
    for (auto& annotation : out.annotations) annotation = redactor.text(annotation);
    contexts.push_back(std::move(out));
  }
  return contexts;
}

}  // namespace

// With no context input and no imported contexts the result is an empty list, not an error.
ExportStateResult<std::vector<ce::ExportInteractionContext>> export_contexts(
    const product::Interaction& interaction, const ContextInput* context_input, const ImportedTurnView* imported,
    const ImportedTurnNumbers& imported_turn_numbers, const AssociationsByNode& associations,
    const ProjectPathRedactor& redactor, PortableIds& ids) {
  const auto* graph_input = context_input ? std::get_if<RuntimeContextInput>(context_input) : nullptr;
  const auto* durable = context_input ? std::get_if<DurableContextInput>(context_input) : nullptr;
  const bool imported_has_contexts = imported && !imported->turn->contexts.empty();

  if (graph_input) {
    // The equal sizes checked here are what lets both builders index actions without a bounds
    // check.
    if (!interaction.graph_node_id || graph_input->input.interaction.id.value() != *interaction.graph_node_id ||
        graph_input->input.contexts.size() != graph_input->actions.size()) {
      return std::unexpected(InvalidExportState{"interaction " + interaction.id.to_string() +
                                                " graph context diagnostics are inconsistent"});
    }
  } else if (imported_has_contexts) {
    // Tested before the durable case, so an imported turn with contexts reports the lost graph
    // data even when durable intents are also present.
    return std::unexpected(lost_materialization(interaction));
  } else if (durable) {
    return std::unexpected(unbound_durable(interaction, durable->context_intents));
  }

  std::vector<ce::ExportInteractionContext> contexts;
  if (graph_input) {
    // An imported turn without recorded contexts takes the graph route, just like a turn that was
    // never imported.
    auto built = imported_has_contexts ? from_import(interaction, *graph_input, imported->turn->contexts, redactor)
                                       : from_graph(interaction, *graph_input, redactor, ids);
    if (!built) return std::unexpected(std::move(built.error()));
    contexts = std::move(*built);
    const std::size_t count = std::min(contexts.size(), graph_input->input.contexts.size());
    for (std::size_t i = 0; i < count; ++i) {
      const auto& target = graph_input->input.contexts[i].target_node;
      // Reads the graph's unredacted icon, since its asset id must equal the one in the
      // association.
      const auto icon = read_image_icon(target.icon);
      if (!icon) continue;
      const auto found = associations.find(target.id);
      const ce::ExportVisualAssetAssociation* match = nullptr;
      if (found != associations.end()) {
        // A node may have several associations; the first with the icon's asset id is taken. A
        // node with none, or none that fits, fails the export instead of leaving an icon without
        // its bytes.
        for (const auto& association : found->second) {
          if (association.asset_id == icon->asset_id) {
            match = &association;
            break;
          }
        }
      }
      if (!match) return std::unexpected(InvalidExportState{"context image icon bytes are unavailable"});
      contexts[i].target.icon_asset = *match;
    }
  }

  if (imported) {
    for (auto& context : contexts) {
      // Contexts without an owner are left alone. An owner mapped to number 3 becomes "turn:3",
      // and one absent from the map is an error because the reference would lead outside the
      // snapshot.
      if (!context.source.owner_turn_id) continue;
      const auto number = imported_turn_numbers.find(*context.source.owner_turn_id);
      if (number == imported_turn_numbers.end()) {
        return std::unexpected(InvalidExportState{"imported context owner is outside the snapshot"});
      }
      context.source.owner_turn_id = "turn:" + std::to_string(number->second);
    }
  }
  return contexts;
}

void enrich_context_owners(std::vector<ce::ConversationExportRecord>& records, const ContextOwners& owners,
                           const PortableIds& ids) {
  std::unordered_map<std::string, std::string> by_portable;
  for (const auto& [action_id, owner] : owners) {
    // An action without a portable id is skipped, since no exported context can be matched to it.
    if (const auto* portable = ids.actions.find(action_id)) by_portable[*portable] = owner;
  }
  if (by_portable.empty()) return;
  for (auto& record : records) {
    auto* turn = std::get_if<ce::Boxed<ce::ConversationExportTurn>>(&record);
    if (!turn) continue;
    for (auto& context : (*turn)->contexts) {
      const auto owner = by_portable.find(context.id);
      // Replaces any owner already present; contexts whose id is not in the map keep theirs.
      if (owner != by_portable.end()) context.source.owner_turn_id = owner->second;
    }
  }
}

// Null inputs and inputs other than RuntimeContextInput add nothing. Nodes follow input order and
// are not deduplicated, so a node targeted by two contexts appears twice.
std::vector<graph::GraphNode> context_image_nodes(std::span<const ContextInput* const> inputs) {
  std::vector<graph::GraphNode> nodes;
  for (const auto* input : inputs) {
    const auto* graph_input = input ? std::get_if<RuntimeContextInput>(input) : nullptr;
    if (!graph_input) continue;
    for (const auto& context : graph_input->input.contexts) {
      const auto& target = context.target_node;
      if (!icon_asset_pin(target.icon)) continue;
      graph::GraphNode node;
      node.id = target.id;
      node.kind = target.kind;
      node.icon = target.icon;
      node.title = target.title;
      node.detail = target.detail;
      node.state = target.state;
      nodes.push_back(std::move(node));
    }
  }
  return nodes;
}

// Equal text matches even when it is no image icon. Differing texts match only if both parse to
// equal icons, so two spellings of one icon agree while two different unparseable strings do not.
bool portable_icon_matches(std::string_view left, std::string_view right) {
  if (left == right) return true;
  const auto left_icon = graph::image_icon(left);
  const auto right_icon = graph::image_icon(right);
  if (!left_icon || !right_icon) return false;
  return *left_icon == *right_icon;
}

}  // namespace vostrek::app_server::conversation_export_service
