// Loading the stage of a finalisation and its first phase: one accepted
// user-interaction node per turn that has an interaction node key.
#include <utility>

#include "graph/import/finalize_lookup.h"
#include "graph/import/finalize_state.h"
#include "graph/import/finalize_support.h"
#include "graph/import/layout.h"
#include "graph/import/load_turn.h"
#include "graph/storage/sqlite/import_nodes.h"

namespace vostrek::graph::import {

// Does every read, check and decode before the state is built, so a failure returns only an error
// and no half-filled state. Fields are moved out of the row after that, when nothing needs them
// again.
GraphResult<FinalizeState> load_finalize_state(sqlite::Session& transaction, std::string_view import_id) {
  auto row = storage::import_nodes::stage_row(transaction, import_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // An import without a project is valid, but a stored project id must be positive: none and 7
  // pass, 0 is refused. The id is wrapped with ProjectId::unchecked further down, so its range is
  // tested here.
  if (row->project_id && *row->project_id <= 0) {
    return std::unexpected(GraphError::internal("invalid imported project ID"));
  }
  if (row->thread_id <= 0) return std::unexpected(GraphError::internal("invalid imported thread ID"));
  auto inert = read_stored_inert_invocations(row->inert_invocations_json);
  if (!inert) return std::unexpected(std::move(inert.error()));
  auto standalone = read_stored_actions(row->standalone_inputs_json);
  if (!standalone) return std::unexpected(std::move(standalone.error()));
  auto count = storage::import_nodes::turn_count(transaction, import_id);
  if (!count) return std::unexpected(std::move(count.error()));

  FinalizeState state;
  state.stage.import_id = std::string(import_id);
  state.stage.source_sha256 = std::move(row->source_sha256);
  if (row->project_id) state.stage.project_id = ProjectId::unchecked(*row->project_id);
  state.stage.thread_id = ThreadId::unchecked(row->thread_id);
  state.stage.created_at = std::move(row->created_at);
  state.stage.inert_invocations = std::move(*inert);
  state.stage.standalone_inputs = std::move(*standalone);
  state.turn_count = *count;
  return state;
}

GraphResult<void> finalize_interaction_nodes(sqlite::Session& transaction, FinalizeState& state) {
  const auto scope = import_scope(state);
  // A node that no accepted view presents but that a turn attaches as
  // context is owned by the first such turn; presenting turns come first.
  std::map<std::string, RowId> context_owners;
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    const std::optional<ImportedAcceptedView>& view = turn->accepted_view;
    // The turn's own key wins over the view's; with neither, key is null. It points into turn, so
    // these strings must stay unmoved until the last use of *key; moving source_turn_id leaves
    // them alone.
    const std::string* key = turn->interaction_node_id ? &*turn->interaction_node_id
                             : view                    ? &view->interaction_node_id
                                                       : nullptr;
    if (!key) {
      if (!turn->contexts.empty()) {
        return std::unexpected(GraphError::internal("imported context turn is missing its interaction node identity"));
      }
      // A turn without a node still gets a receipt, with no graph_node_id, so that
      // receipts[position] keeps matching the turn at that position.
      state.receipts.push_back(ImportedTurnReceipt{.source_turn_id = std::move(turn->source_turn_id)});
      continue;
    }
    // Later phases find a view's interaction node by the view's own id; a
    // view naming another node than its turn's would attach it elsewhere.
    if (view && view->interaction_node_id != *key) {
      return std::unexpected(unmaterialized_portable_id(view->interaction_node_id));
    }
    auto row = storage::import_nodes::insert_interaction_node(transaction, scope, turn->text, *key);
    if (!row) return std::unexpected(std::move(row.error()));
    // emplace does not overwrite, so a second turn with the same key is caught here. Its row has
    // been inserted by then, so refusing the import relies on the surrounding transaction being
    // given up.
    if (!state.node_ids.emplace(*key, *row).second) {
      return std::unexpected(GraphError::internal("duplicate imported interaction node"));
    }
    if (view) {
      state.accepted_turn_positions.emplace(view->interaction_node_id, position);
      for (const ImportedResolvedLayer& layer : view->layers) {
        // The first presenting turn keeps a node: if turns 0 and 2 both show it, the second
        // emplace does nothing and the owner stays turn 0's row.
        for (const ImportedNode& node : layer.nodes) state.owning_interaction.emplace(node.id, *row);
      }
    }
    for (const ImportedInteractionContext& context : turn->contexts) context_owners.emplace(context.target.id, *row);
    auto node_id = imported_node_id(*row);
    if (!node_id) return std::unexpected(std::move(node_id.error()));
    state.receipts.push_back(
        ImportedTurnReceipt{.source_turn_id = std::move(turn->source_turn_id), .graph_node_id = *node_id});
  }
  // Runs after the whole walk because a later turn may still present the node: attached as context
  // by turn 1 and shown by turn 3, it belongs to turn 3's row and this emplace changes nothing.
  for (auto& [node, owner] : context_owners) state.owning_interaction.emplace(node, owner);
  return {};
}

}  // namespace vostrek::graph::import
