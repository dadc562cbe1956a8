/*
 * Writes one imported action as a row of the graph store, with its conversion record and input
 * payload where it has them. The shape of the action is checked first, then its imported node and
 * layer ids are resolved to row ids through the context, and only then is anything inserted. The
 * new row id is entered in the caller's map under the imported id once every write has succeeded.
 */
#include "graph/import/actions.h"

#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/import_actions.h"

namespace vostrek::graph::import {

namespace {

constexpr std::string_view conversion_message =
    "Converted invoke history requires an accepted node-owned expand navigation action.";

GraphError conversion_invalid() {
  return GraphError::validation("imported_conversion_invalid", "convertedFromInvoke", conversion_message);
}

// Response actions may carry neither input bindings nor a conversion. Other actions may be
// converted only as a navigate action with relation expand and a target layer, without interaction
// text or an input of their own; a converted action of kind "input" therefore fails here.
GraphResult<void> check_binding_and_conversion(const ImportedAction& action, bool response) {
  if (response) {
    if (!action.input_action_ids.empty()) {
      return std::unexpected(GraphError::validation("imported_invoke_binding_invalid", "inputActionIds",
                                                    "Response navigation cannot bind inputs."));
    }
    if (action.converted_from_invoke) return std::unexpected(conversion_invalid());
    return {};
  }
  if (action.converted_from_invoke && (action.kind != "navigate" || action.relation != "expand" ||
                                       !action.target_layer_id || action.interaction_text || action.input)) {
    return std::unexpected(conversion_invalid());
  }
  return {};
}

}  // namespace

GraphResult<void> insert_action(sqlite::Session& transaction, const ImportContext& context,
                                const ImportedAction& action, std::map<std::string, std::int64_t>& materialized_actions,
                                std::int64_t owner, bool response) {
  if (auto checked = check_binding_and_conversion(action, response); !checked) return checked;

  // Resolves the imported id to the row id that the insert needs; an action whose node has no row
  // yet is refused, so nodes must be materialized before their actions.
  auto source_node = context.nodes.find(action.source_node_id);
  if (source_node == context.nodes.end()) {
    return std::unexpected(GraphError::validation("imported_action_source_missing", "sourceNodeId",
                                                  "Imported action source node is not materialized."));
  }
  // Stays empty when the action names no source layer; a layer that is named but unknown is an
  // error, not an empty value.
  std::optional<std::int64_t> source_layer;
  if (action.source_layer_id) {
    auto found = context.layers.find(*action.source_layer_id);
    if (found == context.layers.end()) {
      return std::unexpected(GraphError::validation("imported_action_source_missing", "sourceLayerId",
                                                    "Imported action source layer is not materialized."));
    }
    source_layer = found->second;
  }
  std::optional<std::int64_t> target_layer;
  if (action.target_layer_id) {
    // Asked before the row lookup because a layer can have a row and still not be a response
    // layer; such a layer is no valid target.
    if (!context.response_layers.contains(*action.target_layer_id)) {
      return std::unexpected(GraphError::validation("imported_action_target_missing", "targetLayerId",
                                                    "Imported navigation cannot target provenance-only or missing "
                                                    "layers."));
    }
    auto found = context.layers.find(*action.target_layer_id);
    if (found == context.layers.end()) {
      return std::unexpected(GraphError::validation("imported_action_target_missing", "targetLayerId",
                                                    "Imported action target must name a materialized response "
                                                    "layer."));
    }
    target_layer = found->second;
  }

  // An own payload wins over a frozen one.
  const InputAction* input = action.input ? &*action.input : nullptr;
  // The frozen inputs are looked up by the action's imported id, and only when it has no payload
  // of its own.
  if (input == nullptr) {
    auto frozen = context.frozen_inputs.find(action.id);
    if (frozen != context.frozen_inputs.end()) input = &frozen->second;
  }
  // Kind and payload must agree in both directions: an "input" action with neither payload fails,
  // and so does a "navigate" action for which a frozen input exists.
  if ((action.kind == "input") != (input != nullptr)) {
    return std::unexpected(
        GraphError::internal("imported input action is missing or conflicts with its frozen child snapshot"));
  }

  // An action without a client key is stored under its imported id instead. Nothing is undone in
  // this function, so an error after this insert leaves the row in the caller's transaction.
  auto inserted = storage::import_actions::insert(
      transaction, storage::import_actions::ImportedActionRow{
                       .project = context.project,
                       .thread = context.thread,
                       .source_node = source_node->second,
                       .source_layer = source_layer,
                       .kind = action.kind,
                       .relation = action.relation,
                       .label = action.label,
                       .variant = action.variant,
                       .icon = action.icon,
                       .description = action.description,
                       .target_layer = target_layer,
                       .interaction_text = action.interaction_text,
                       .response = response,
                       .owner = owner,
                       .client_key = action.client_key ? std::string_view(*action.client_key) : action.id,
                       .reusable = action.reusable,
                   });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  const std::int64_t row = *inserted;
  // The target is certain to be set here: the first check demands a target layer id for a
  // conversion, and the lookup above either filled in its row or returned.
  if (action.converted_from_invoke) {
    auto converted = storage::import_actions::insert_conversion(transaction, row, context.thread, *target_layer);
    if (!converted) return converted;
  }
  // The payload refers to the action's row, so it can be stored only after the insert has given
  // the id.
  if (input != nullptr) {
    auto stored = storage::actions::replace_input_payload(transaction, ActionId::unchecked(row), *input);
    if (!stored) return stored;
  }
  // Comes last so that a failed step adds no entry. If the same imported id is inserted again, the
  // map points to the later row.
  materialized_actions.insert_or_assign(action.id, row);
  return {};
}

}  // namespace vostrek::graph::import
