// Phase 9 of a finalisation, first half and end: the contexts of every
// turn, the actions of every imported layer, the read-only completions and
// the staged asset bytes.
#include <fmt/format.h>

#include <set>
#include <string>

#include "graph/import/finalize_lookup.h"
#include "graph/import/finalize_state.h"
#include "graph/import/load_turn.h"
#include "graph/storage/sqlite/import_completions.h"
#include "support/text/white_space.h"

namespace vostrek::graph::import {

namespace {

using storage::import_completions::ContextLink;

// The key starts with one NUL byte, built with the count constructor because a plain string
// literal would end at it. Position 2 gives that byte followed by "import.interaction.context:2".
std::string context_client_key(std::size_t position) {
  std::string key(1, '\0');
  key += fmt::format("import.interaction.context:{}", position);
  return key;
}

// Gives each context of a turn its own action row, then the link to its target and its
// annotations. The contexts' order in the turn becomes the stored position and also goes into the
// client key.
GraphResult<void> attach_contexts(sqlite::Session& transaction, FinalizeState& state, const ImportedTurn& turn,
                                  std::int64_t owner) {
  // Targets are unique within one turn only; another turn may attach the same node again.
  std::set<std::string_view> targets;
  for (std::size_t position = 0; position < turn.contexts.size(); ++position) {
    const ImportedInteractionContext& context = turn.contexts[position];
    if (!targets.insert(context.target.id).second) {
      return std::unexpected(GraphError::internal("imported turn attaches one context target more than once"));
    }
    // Context ids share one map with the other actions. Testing first keeps insert_or_assign below
    // from replacing an existing row id, and it also refuses a context id already used by an
    // earlier turn.
    if (state.action_rows.contains(context.id)) {
      return std::unexpected(GraphError::internal("imported context action ID collides with another action"));
    }
    auto target = lookup_materialized(state.node_ids, context.target.id);
    if (!target) return std::unexpected(std::move(target.error()));
    // Besides the target node itself, the link needs the layer in which that node occurred and the
    // interaction that owns it. A target lacking either one fails the import.
    auto layer = lookup_materialized(state.context_occurrence_layers, context.target.id);
    if (!layer) return std::unexpected(std::move(layer.error()));
    auto source_interaction = lookup_materialized(state.owning_interaction, context.target.id);
    if (!source_interaction) return std::unexpected(std::move(source_interaction.error()));
    // Guards the cast to a signed 64-bit value further down, which could otherwise turn a huge
    // index negative.
    if (position > static_cast<std::size_t>(INT64_MAX)) {
      return std::unexpected(GraphError::internal("imported context position exceeds SQLite range"));
    }

    // Inserted before the link and the annotations because both refer to its new row id.
    auto action = storage::import_completions::insert_context_action(
        transaction, state.stage.project_id, state.stage.thread_id, owner, context_client_key(position));
    if (!action) return std::unexpected(std::move(action.error()));
    auto linked = storage::import_completions::insert_context_link(transaction,
                                                                   ContextLink{
                                                                       .action = *action,
                                                                       .interaction = owner,
                                                                       .target = *target,
                                                                       .source_interaction = *source_interaction,
                                                                       .source_layer = *layer,
                                                                       .position = static_cast<std::int64_t>(position),
                                                                   });
    if (!linked) return linked;
    for (std::size_t index = 0; index < context.annotations.size(); ++index) {
      const std::string& annotation = context.annotations[index];
      // One blank annotation fails the whole finalisation, rather than being dropped and leaving a
      // gap in the positions.
      if (text::is_blank(annotation))
        return std::unexpected(GraphError::internal("imported context annotation is empty"));
      if (index > static_cast<std::size_t>(INT64_MAX)) {
        return std::unexpected(GraphError::internal("imported annotation position exceeds SQLite range"));
      }
      auto annotated = storage::import_completions::insert_context_annotation(
          transaction, *action, static_cast<std::int64_t>(index), annotation);
      if (!annotated) return annotated;
    }
    // Recorded last, so the id is known to later contexts and phases only once its link and
    // annotations are written.
    state.action_rows.insert_or_assign(context.id, *action);
  }
  return {};
}

}  // namespace

GraphResult<void> finalize_contexts(sqlite::Session& transaction, FinalizeState& state) {
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    // The turn's own node id is preferred, with the accepted view's as the fallback, so a turn
    // without an accepted view can still carry contexts.
    std::optional<std::string> key = turn->interaction_node_id;
    if (!key && turn->accepted_view) key = turn->accepted_view->interaction_node_id;
    // A turn with no node id is acceptable as long as it has no contexts, since only they need an
    // owner.
    if (!key) {
      if (!turn->contexts.empty()) {
        return std::unexpected(GraphError::internal("imported context turn is missing its interaction node identity"));
      }
      continue;
    }
    if (turn->contexts.empty()) continue;
    auto owner = lookup_materialized(state.node_ids, *key);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (auto attached = attach_contexts(transaction, state, *turn, *owner); !attached) return attached;
  }
  return {};
}

// Depends on finalize_actions having given each shown action a row; an action without one fails
// the lookup here.
GraphResult<void> finalize_layer_actions(sqlite::Session& transaction, FinalizeState& state) {
  // A layer that several turns present keeps the actions of its first
  // appearance.
  std::set<std::string> linked;
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    for (const ImportedResolvedLayer& resolved : turn->accepted_view->layers) {
      // The set spans all turns. If layer "L" is shown in turns 0 and 3, the insert fails the
      // second time and the actions listed in turn 3 are not linked.
      if (!linked.insert(resolved.layer.id).second) continue;
      auto layer = lookup_materialized(state.layer_ids, resolved.layer.id);
      if (!layer) return std::unexpected(std::move(layer.error()));
      for (std::size_t index = 0; index < resolved.actions.size(); ++index) {
        auto action = lookup_materialized(state.action_rows, resolved.actions[index].id);
        if (!action) return std::unexpected(std::move(action.error()));
        // The index within the layer's action list is stored, which keeps the order in which the
        // actions are shown.
        auto inserted = storage::import_completions::insert_layer_action(transaction, *layer, *action,
                                                                         static_cast<std::int64_t>(index));
        if (!inserted) return inserted;
      }
    }
  }
  return {};
}

// Ties each accepted view's node to its root action and root layer, so all three must already have
// rows. Turns without an accepted view get no completion, and their receipts keep these two ids as
// they were.
GraphResult<void> finalize_completions(sqlite::Session& transaction, FinalizeState& state) {
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->accepted_view) continue;
    const ImportedAcceptedView& view = *turn->accepted_view;
    auto node = lookup_materialized(state.node_ids, view.interaction_node_id);
    if (!node) return std::unexpected(std::move(node.error()));
    auto root_action = lookup_materialized(state.action_rows, view.root_action.id);
    if (!root_action) return std::unexpected(std::move(root_action.error()));
    auto root_layer = lookup_materialized(state.layer_ids, view.root_layer_id);
    if (!root_layer) return std::unexpected(std::move(root_layer.error()));
    auto inserted =
        storage::import_completions::insert_imported_completion(transaction, *node, *root_action, *root_layer);
    if (!inserted) return inserted;
    // Receipts are addressed by turn position, so the vector needs an entry for each turn up to
    // this one. With 2 receipts, position 2 is refused instead of being read past the end.
    if (static_cast<std::size_t>(position) >= state.receipts.size()) {
      return std::unexpected(GraphError::internal(fmt::format("imported turn {} has no receipt", position)));
    }
    // Taken by reference, so the ids land in the state's own receipt, which prepare later moves
    // into the final answer.
    ImportedTurnReceipt& receipt = state.receipts[static_cast<std::size_t>(position)];
    receipt.root_layer_id = LayerId::unchecked(*root_layer);
    receipt.root_action_id = ActionId::unchecked(*root_action);
  }
  return {};
}

// Comes last in the phase list, after the phases that still read staged content, such as the icon
// pinning in finalize_actions.
GraphResult<void> finalize_staged_contents(sqlite::Session& transaction, FinalizeState& state) {
  return storage::import_completions::settle_staged_contents(transaction, state.stage.import_id);
}

}  // namespace vostrek::graph::import
