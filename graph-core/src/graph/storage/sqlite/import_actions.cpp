/*
 * Writes the rows an import needs for its actions, along with two helpers that check asset pins
 * and fill in a target layer. An action has to be inserted first, because the conversion, binding
 * and target steps refer to it by the row id that the insert returns. No transaction is opened
 * here; each statement runs on the session passed in.
 */
#include "graph/storage/sqlite/import_actions.h"

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::import_actions {

GraphResult<std::int64_t> insert(sqlite::Session& session, const ImportedActionRow& row) {
  // Keeps three cases apart: unset is stored as NULL, false as 0 and true as 1.
  std::optional<std::int64_t> reusable;
  if (row.reusable) reusable = *row.reusable ? 1 : 0;
  // The state is the literal 'accepted' between ?13 and ?14, so the bind list goes straight from
  // response to owner.
  auto inserted = execute(
      session,
      "INSERT INTO actions(project_id,thread_id,source_node_id,source_layer_id,kind,relation,label,variant,icon,"
      "description,target_layer_id,interaction_text,response,state,owner_interaction_id,client_key,reusable) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'accepted',?14,?15,?16)",
      bind_value(row.project), row.thread.value(), row.source_node, row.source_layer, row.kind, row.relation, row.label,
      row.variant, row.icon, row.description, row.target_layer, row.interaction_text, row.response, row.owner,
      row.client_key, reusable);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Must be read before another insert on this connection, which would replace the value.
  return session.last_insert_rowid();
}

// The import id is looked up through the thread in the same statement. If the thread has no
// import, the SELECT is empty, nothing is inserted and the call still succeeds.
GraphResult<void> insert_conversion(sqlite::Session& session, std::int64_t action, ThreadId thread,
                                    std::int64_t target_layer) {
  auto inserted = execute(session,
                          "INSERT INTO imported_action_conversions(action_id,import_id,target_layer_id) "
                          "SELECT ?1,import_id,?3 FROM graph_imports WHERE thread_id=?2",
                          action, thread.value(), target_layer);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

GraphResult<void> insert_invoke_binding(sqlite::Session& session, std::int64_t invoke, std::int64_t input,
                                        std::int64_t position) {
  auto inserted =
      execute(session,
              "INSERT INTO imported_invoke_input_bindings(invoke_action_id,input_action_id,position) VALUES (?1,?2,?3)",
              invoke, input, position);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// True only if the node already pins this asset with a different digest, media type or length; no
// pin, or an identical one, gives false. UNION ALL pairs the columns of the two tables by
// position, so their layouts must stay aligned.
GraphResult<bool> asset_pin_conflicts(sqlite::Session& session, std::int64_t node,
                                      const graph::ImportedDetailAsset& asset) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM (SELECT * FROM authored_detail_assets UNION ALL SELECT * FROM "
                      "graph_icon_assets) WHERE node_id=?1 AND asset_id=?2 AND (digest_sha256<>?3 OR media_type<>?4 "
                      "OR byte_length<>?5))",
                      node, asset.asset_id, asset.digest_sha256, asset.media_type,
                      static_cast<std::int64_t>(asset.byte_length));
}

// The result is the number of rows changed: 0 when the action is missing, is not an invoke or
// already has a target, so an existing target is never overwritten.
GraphResult<std::int64_t> resolve_invoke_target(sqlite::Session& session, std::int64_t action,
                                                std::int64_t target_layer) {
  return execute(session,
                 "UPDATE actions SET target_layer_id=?1 WHERE id=?2 AND kind='invoke' AND target_layer_id IS NULL",
                 target_layer, action);
}

}  // namespace vostrek::graph::storage::import_actions
