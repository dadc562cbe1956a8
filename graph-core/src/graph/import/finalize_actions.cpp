// Phases 7 and 8 of a finalisation: the frozen input payloads, then the
// actions of the accepted views, the standalone inputs and the invoke
// bindings.
#include <fmt/format.h>

#include <set>

#include "graph/import/actions.h"
#include "graph/import/finalize_lookup.h"
#include "graph/import/finalize_state.h"
#include "graph/import/load_turn.h"
#include "graph/model/icon.h"
#include "graph/model/image_icon.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "graph/storage/sqlite/import_actions.h"
#include "graph/storage/sqlite/input_children.h"

namespace vostrek::graph::import {

namespace {

GraphError standalone_refusal(std::string_view code, std::string_view path, std::string_view message) {
  return GraphError::validation(code, path, message);
}

// The maps and sets are bound by reference, so the state must outlive the context, and later
// additions to them show through it. Project and thread are copies.
ImportContext context_of(const FinalizeState& state) {
  return ImportContext{
      .project = state.stage.project_id,
      .thread = state.stage.thread_id,
      .nodes = state.node_ids,
      .layers = state.layer_ids,
      .response_layers = state.imported_layers,
      .frozen_inputs = state.frozen_input_payloads,
  };
}

// The icon of a standalone input: either a symbol without content, or an
// image pinned to exactly the staged bytes.
GraphResult<void> pin_standalone_icon(sqlite::Session& transaction, const FinalizeState& state,
                                      const ImportedAction& input) {
  // An icon that image_icon cannot read as an image leaves this empty and is handled as a symbol,
  // which is refused only if pinned content comes with it.
  std::optional<ImageIcon> image;
  if (input.icon) {
    auto read = image_icon(*input.icon);
    if (read) image = std::move(*read);
  }
  if (!image) {
    if (input.icon_asset) {
      return std::unexpected(standalone_refusal("import_icon_asset_unexpected", "standaloneInputs.iconAsset",
                                                "Bound input icon content requires an image icon pin."));
    }
    return {};
  }
  if (!input.icon_asset) {
    return std::unexpected(standalone_refusal("import_icon_pin_missing", "standaloneInputs.icon",
                                              "Imported bound input image icon requires pinned content."));
  }
  if (auto canonical = canonical_icon(*input.icon); !canonical) return std::unexpected(std::move(canonical.error()));
  const ImportedDetailAsset& pin = *input.icon_asset;
  // The icon and its pin must name the same asset, digest and media type. The byte length is not
  // part of the icon comparison; it is checked below against the staged content.
  if (image->asset_id != pin.asset_id || image->digest_sha256 != pin.digest_sha256 ||
      image->media_type != pin.media_type) {
    return std::unexpected(standalone_refusal("import_icon_pin_mismatch", "standaloneInputs.icon",
                                              "Bound input icon does not match its frozen pin."));
  }
  // Found by import id and digest, so the pin is compared with the content staged for this import
  // and not just with what the action claims.
  auto staged = storage::authored_detail_assets::materialize_import_content(transaction, state.stage.import_id,
                                                                            pin.digest_sha256);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->media_type != pin.media_type || staged->byte_length != pin.byte_length) {
    return std::unexpected(standalone_refusal("import_asset_content_mismatch", "standaloneInputs.iconAsset",
                                              "Bound input icon does not match staged bytes."));
  }
  // The reference hangs on the source node's row, which therefore has to be materialised before
  // this runs.
  auto node = lookup_materialized(state.node_ids, input.source_node_id);
  if (!node) return std::unexpected(std::move(node.error()));
  auto referenced =
      storage::authored_detail_assets::insert_import_icon_reference(transaction, NodeId::unchecked(*node), pin);
  if (!referenced) return referenced;
  // The conflict test follows the insert, so a refusal here leaves the new reference in the open
  // transaction; it disappears only because the error makes the caller roll back.
  auto conflict = storage::import_actions::asset_pin_conflicts(transaction, *node, pin);
  if (!conflict) return std::unexpected(std::move(conflict.error()));
  if (*conflict) {
    return std::unexpected(standalone_refusal("import_asset_pin_conflict", "standaloneInputs.iconAsset",
                                              "An existing Node icon association must preserve exact bytes."));
  }
  return {};
}

// Writes the root action first, as the response, then the actions of each layer, all owned by the
// view's interaction node. The root action is not added to action_snapshots here, so the repeat
// check below covers layer actions only.
GraphResult<void> insert_view_actions(sqlite::Session& transaction, FinalizeState& state,
                                      const ImportedAcceptedView& view) {
  auto owner = lookup_materialized(state.node_ids, view.interaction_node_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // One context serves the whole loop: the row map that grows with each insert is passed
  // separately and is not part of it.
  const ImportContext context = context_of(state);
  auto root = insert_action(transaction, context, view.root_action, state.action_rows, *owner, true);
  if (!root) return root;
  for (const ImportedResolvedLayer& resolved : view.layers) {
    const std::vector<std::string>& members = resolved.layer.nodes;
    for (const ImportedAction& action : resolved.actions) {
      // The action's source node must be listed in the layer that shows it. An action without a
      // source layer passes only if its kind is navigate.
      const bool in_occurrence = std::ranges::find(members, action.source_node_id) != members.end();
      if (!in_occurrence || (!action.source_layer_id && action.kind != "navigate")) {
        return std::unexpected(GraphError::validation(
            "imported_action_occurrence_invalid", "actions",
            "Imported node action must belong to its containing occurrence; only navigation can omit "
            "source-layer provenance."));
      }
      // The first appearance fixes the snapshot for its id. If action "a" is shown in turns 0 and
      // 2, the second try_emplace inserts nothing, and the action must equal the stored one in
      // full or the import is refused.
      auto [snapshot, fresh] = state.action_snapshots.try_emplace(action.id, action);
      if (!fresh && snapshot->second != action) {
        return std::unexpected(GraphError::validation("imported_action_snapshot_mismatch", "actions",
                                                      "Repeated imported action identities must retain one exact "
                                                      "snapshot."));
      }
      // Placed after the comparison on purpose: a repeat is skipped only once it has proved
      // identical, and no second row is written for the same id.
      if (state.action_rows.contains(action.id)) continue;
      auto inserted = insert_action(transaction, context, action, state.action_rows, *owner, false);
      if (!inserted) return inserted;
    }
  }
  return {};
}

// Adds input definitions that come outside the accepted views. It must follow the view actions,
// because an input already shown there is recognised by its snapshot and reuses that row.
GraphResult<void> insert_standalone_inputs(sqlite::Session& transaction, FinalizeState& state) {
  for (const ImportedAction& input : state.stage.standalone_inputs) {
    // A definition must carry its question and may not bind further inputs, so bindings stay one
    // level deep.
    if (input.kind != "input" || !input.input || !input.input_action_ids.empty()) {
      return std::unexpected(standalone_refusal("imported_bound_input_invalid", "standaloneInputs",
                                                "Standalone bound definitions must be input controls."));
    }
    if (auto known = state.action_snapshots.find(input.id); known != state.action_snapshots.end()) {
      if (known->second == input) continue;
      return std::unexpected(standalone_refusal("imported_bound_input_mismatch", "standaloneInputs",
                                                "Repeated input definitions must preserve their exact snapshot."));
    }
    // An input whose source node has no owning interaction is left out without an error. It gets
    // neither a row nor a snapshot here, so an invoke that binds it is later refused as having a
    // missing binding.
    auto owner = state.owning_interaction.find(input.source_node_id);
    if (owner == state.owning_interaction.end()) continue;
    // The changes go into a copy, while the unchanged input is kept as the snapshot below. A
    // repeated identical definition therefore still compares equal, even when its source layer was
    // dropped for the row.
    ImportedAction copy = input;
    // A layer that was not materialised has no row id to refer to, so the row is written without
    // that provenance.
    if (copy.source_layer_id && !state.layer_ids.contains(*copy.source_layer_id)) copy.source_layer_id.reset();
    if (auto pinned = pin_standalone_icon(transaction, state, copy); !pinned) return pinned;
    auto inserted = insert_action(transaction, context_of(state), copy, state.action_rows, owner->second, false);
    if (!inserted) return inserted;
    state.action_snapshots.emplace(input.id, input);
  }
  return {};
}

// Runs over the snapshots once all actions are written, so an invoke may bind an input that
// appears in a later layer or turn than its own.
GraphResult<void> bind_invoke_inputs(sqlite::Session& transaction, FinalizeState& state) {
  for (const auto& [id, invoke] : state.action_snapshots) {
    if (invoke.input_action_ids.empty()) continue;
    if (invoke.kind != "invoke") {
      return std::unexpected(GraphError::validation("imported_invoke_binding_invalid", "inputActionIds",
                                                    "Only an Invoke may bind input actions."));
    }
    auto invoke_row = lookup_materialized(state.action_rows, id);
    if (!invoke_row) return std::unexpected(std::move(invoke_row.error()));
    // The views point into this invoke's own id list, which stays unchanged during the loop. The
    // set is new for each invoke, so two invokes may bind the same input.
    std::set<std::string_view> seen;
    std::int64_t position = 0;
    for (const std::string& bound_id : invoke.input_action_ids) {
      auto bound = state.action_snapshots.find(bound_id);
      if (bound == state.action_snapshots.end()) {
        return std::unexpected(GraphError::validation("imported_invoke_binding_missing", "inputActionIds",
                                                      "Bound input must be included in the imported graph."));
      }
      // The insert doubles as the duplicate test. The list "q1", "q2" passes when both are inputs
      // on the invoke's node and yields positions 0 and 1; "q1", "q1" is refused at the second
      // entry.
      if (!seen.insert(bound_id).second || bound->second.kind != "input" ||
          bound->second.source_node_id != invoke.source_node_id) {
        return std::unexpected(GraphError::validation("imported_invoke_binding_invalid", "inputActionIds",
                                                      "Bind distinct input actions on the same Node."));
      }
      auto input_row = lookup_materialized(state.action_rows, bound_id);
      if (!input_row) return std::unexpected(std::move(input_row.error()));
      // The position follows the order of the id list, starting at 0 for each invoke, so the order
      // of the bound inputs is preserved.
      auto inserted = storage::import_actions::insert_invoke_binding(transaction, *invoke_row, *input_row, position++);
      if (!inserted) return inserted;
    }
  }
  return {};
}

}  // namespace

// Works in two passes over the turns. The first must finish before the second starts, because the
// second tests each submitted input against the complete sets. It writes no rows itself: the
// result goes into the state, from where insert_action receives it through the context.
GraphResult<void> finalize_frozen_input_payloads(sqlite::Session& transaction, FinalizeState& state) {
  // Input actions that an accepted view shows without their question.
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    const ImportedAcceptedView& view = *turn->accepted_view;
    for (const ImportedResolvedLayer& resolved : view.layers) {
      for (const ImportedAction& action : resolved.actions) {
        if (action.kind != "input" || action.input) continue;
        state.payloadless_inputs.insert(action.id);
        // The action id alone is not enough, as the same action can appear in several views and
        // layers. All four ids together identify the place where it was shown, and an answer must
        // match them.
        state.payloadless_occurrences.insert(PayloadlessOccurrence{
            .interaction_node_id = view.interaction_node_id,
            .layer_id = resolved.layer.id,
            .action_id = action.id,
            .source_node_id = action.source_node_id,
        });
      }
    }
  }

  // Their questions, as the submitted inputs of the import froze them: the
  // first that a valid answer to an earlier turn's occurrence carries, else
  // the first met.
  std::map<std::string, InputAction> validated;
  std::map<std::string, InputAction> first_snapshots;
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    for (const ImportedSubmittedInput& submitted : turn->submitted_inputs) {
      const ImportedInputSource& source = submitted.source;
      // Only inputs submitted with this very turn as their root count, and only for actions that
      // lack a question; the rest have nothing to supply.
      if (submitted.root_turn_id != turn->source_turn_id || !state.payloadless_inputs.contains(source.action_id)) {
        continue;
      }
      // Recorded before the stricter tests below, so an action whose answers all fail them still
      // gets a question from this fallback.
      first_snapshots.try_emplace(source.action_id, submitted.action);
      auto presented = state.accepted_turn_positions.find(source.interaction_node_id);
      // The view must come from a strictly earlier turn. An answer in turn 3 to a view accepted in
      // turn 1 goes on, while an answer in turn 1 to that same view is skipped.
      if (presented == state.accepted_turn_positions.end() || presented->second >= position) continue;
      const PayloadlessOccurrence occurrence{
          .interaction_node_id = source.interaction_node_id,
          .layer_id = source.layer_id,
          .action_id = source.action_id,
          .source_node_id = source.node_id,
      };
      if (!state.payloadless_occurrences.contains(occurrence)) continue;
      // A value that does not fit its own question disqualifies only this candidate; it does not
      // fail the import.
      if (!storage::input_children::validate_value(0, submitted.action, submitted.value)) continue;
      validated.try_emplace(source.action_id, submitted.action);
    }
  }
  // try_emplace leaves an existing entry alone, so a validated question wins over the first one
  // met, and the fallback fills only the ids still missing.
  for (auto& [id, snapshot] : first_snapshots) validated.try_emplace(id, std::move(snapshot));
  state.frozen_input_payloads = std::move(validated);
  return {};
}

// The views of all turns come first, then the standalone inputs, which are compared with the
// snapshots those views left, and last the bindings, which need the rows of both. Turns without an
// accepted view add nothing in the first step.
GraphResult<void> finalize_actions(sqlite::Session& transaction, FinalizeState& state) {
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    if (auto inserted = insert_view_actions(transaction, state, *turn->accepted_view); !inserted) return inserted;
  }
  if (auto inserted = insert_standalone_inputs(transaction, state); !inserted) return inserted;
  return bind_invoke_inputs(transaction, state);
}

}  // namespace vostrek::graph::import
