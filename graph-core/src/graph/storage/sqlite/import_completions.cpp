/*
 * Writes the closing rows of an import through fixed SQL on the caller's session. Statement
 * failures come back as the error side of the result, and nothing here begins, commits or rolls
 * back a transaction, so rows written before a failure stay until the caller undoes them. The id
 * returned by insert_context_action is what the link, annotation and layer inserts take as their
 * action. settle_staged_contents reads its pins from the import's own row, so that row's JSON
 * columns must be filled before it runs.
 */
#include "graph/storage/sqlite/import_completions.h"

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::import_completions {

namespace {

// Drops the changed-row count that execute returns, so a statement that touches no rows counts as
// success. Callers that need the count must use execute directly.
template <class... Params>
GraphResult<void> run(sqlite::Session& session, std::string_view sql, const Params&... params) {
  auto done = execute(session, sql, params...);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

GraphResult<StoredWriteTarget> write_target(sqlite::Session& session, std::string_view import_id) {
  auto statement = session.query("SELECT project_id,thread_id FROM graph_imports WHERE import_id=?1", import_id);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  // A step can succeed and still yield no row. That becomes an error here rather than an empty
  // target, because a default target would name thread 0.
  if (!*row) return std::unexpected(storage_error(sqlite::SqliteError::column("query returned no rows")));
  // The project is read as an optional, so a NULL project_id is a valid answer and means the
  // import has no project.
  auto project = (*row)->get<std::optional<std::int64_t>>(0);
  if (!project) return std::unexpected(storage_error(project.error()));
  auto thread = (*row)->get<std::int64_t>(1);
  if (!thread) return std::unexpected(storage_error(thread.error()));
  return StoredWriteTarget{.project = *project, .thread = *thread};
}

// The owner is bound once as ?3 and used twice, as source node and as owning interaction: owner 7
// gives source_node_id 7 and owner_interaction_id 7. Both layer columns stay NULL, so the action's
// place in a layer comes only from insert_layer_action.
GraphResult<std::int64_t> insert_context_action(sqlite::Session& session, std::optional<ProjectId> project,
                                                ThreadId thread, std::int64_t owner, std::string_view client_key) {
  auto inserted = run(session,
                      "INSERT INTO actions(project_id,thread_id,source_node_id,source_layer_id,kind,relation,label,"
                      "variant,icon,description,target_layer_id,interaction_text,response,state,owner_interaction_id,"
                      "client_key,type_id) VALUES (?1,?2,?3,NULL,'invoke',NULL,'','pill',NULL,NULL,NULL,NULL,0,"
                      "'accepted',?3,?4,'interaction.context')",
                      bind_value(project), thread.value(), owner, client_key);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The session remembers only its latest insert, so the id has to be read before any other insert
  // runs on it.
  return session.last_insert_rowid();
}

// All six values are 64-bit integers, so the compiler can't catch two of them swapped. The
// argument order must follow the column list.
GraphResult<void> insert_context_link(sqlite::Session& session, const ContextLink& link) {
  return run(session,
             "INSERT INTO interaction_context_actions(action_id,interaction_node_id,target_node_id,"
             "source_interaction_node_id,source_layer_id,position) VALUES (?1,?2,?3,?4,?5,?6)",
             link.action, link.interaction, link.target, link.source_interaction, link.source_layer, link.position);
}

GraphResult<void> insert_context_annotation(sqlite::Session& session, std::int64_t action, std::int64_t position,
                                            std::string_view text) {
  return run(session, "INSERT INTO interaction_context_annotations(action_id,position,text) VALUES (?1,?2,?3)", action,
             position, text);
}

GraphResult<void> insert_layer_action(sqlite::Session& session, std::int64_t layer, std::int64_t action,
                                      std::int64_t position) {
  return run(session, "INSERT INTO layer_actions(layer_id,action_id,position) VALUES (?1,?2,?3)", layer, action,
             position);
}

// Six statements that must agree with each other. For interaction 12 and root layer 40 the state
// row has head revision 1 with layer 40 as current and final, revision 0 is active without a
// layer, revision 1 builds on 0 and shows layer 40, and the outbox gets one event for each
// revision. The first failure returns at once and skips the rest.
GraphResult<void> insert_imported_completion(sqlite::Session& session, std::int64_t interaction,
                                             std::int64_t root_action, std::int64_t root_layer) {
  if (auto done = run(session, "INSERT INTO completions(interaction_node_id,root_action_id) VALUES (?1,?2)",
                      interaction, root_action);
      !done) {
    return done;
  }
  // head_revision must equal the highest revision inserted below, and ?2 fills both layer columns
  // because a completion that is already finished has the same current and final layer.
  if (auto done = run(session,
                      "INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id,"
                      "final_layer_id) VALUES (?1,'succeeded',1,?2,?2)",
                      interaction, root_layer);
      !done) {
    return done;
  }
  // Revision 0 is the starting point that revision 1 names as its base, so it has neither a base
  // nor a layer of its own.
  if (auto done = run(session,
                      "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,"
                      "current_layer_id,lifecycle) VALUES (?1,0,'initial',NULL,NULL,'active')",
                      interaction);
      !done) {
    return done;
  }
  // The operation key and both digests are fixed words shared by every imported completion, not
  // hashes of its content, so they can't tell two imports apart.
  if (auto done = run(session,
                      "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,"
                      "current_layer_id,lifecycle,operation_key,request_digest,snapshot_digest) VALUES "
                      "(?1,1,'return',0,?2,'succeeded','imported-flat-return','imported-flat-return',"
                      "'imported-accepted-closure')",
                      interaction, root_layer);
      !done) {
    return done;
  }
  // The entitlement text is also a lookup key: imported_interaction_node finds interactions by
  // exactly 'imported-read-only', so changing it here alone would make that search miss new
  // imports.
  if (auto done = run(session,
                      "INSERT INTO completion_authorities(interaction_node_id,author_eligible,read_entitlement,"
                      "read_entitlement_digest,authority_epoch) VALUES (?1,0,'imported-read-only','imported',0)",
                      interaction);
      !done) {
    return done;
  }
  // Both events go in with one statement, so either both rows are added or neither is. Their
  // revisions match the two rows written to current_revisions.
  return run(session,
             "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES "
             "(?1,0,'initialized'),(?1,1,'returned')",
             interaction);
}

// The two snapshots are stored as the text given, without parsing. The authority and semantic
// digests are constants, so they say nothing about the particular child.
GraphResult<void> insert_input_child(sqlite::Session& session, const InputChild& child) {
  return run(session,
             "INSERT INTO interaction_input_children(parent_interaction_node_id,position,"
             "presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,action_snapshot_json,"
             "value_snapshot_json,attempt_key,authority_digest,semantic_digest) VALUES "
             "(?1,?2,?3,?4,?5,?6,?7,?8,?9,'authority-stripped','semantic-read-only')",
             child.parent, child.position, child.presenting_interaction, child.presenting_layer, child.action,
             child.source_node, child.action_snapshot_json, child.value_snapshot_json, child.attempt_key);
}

// Test whether the optional holds a value, not whether the number is non-zero, since a stored
// position of 0 is different from no matching turn.
GraphResult<std::optional<std::int64_t>> turn_position(sqlite::Session& session, std::string_view import_id,
                                                       std::string_view source_turn_id) {
  return fetch_scalar<std::int64_t>(session,
                                    "SELECT position FROM graph_import_turns WHERE import_id=?1 AND source_turn_id=?2",
                                    import_id, source_turn_id);
}

// json_tree walks each document at every depth and picks string values under the key digestSha256,
// so a pin counts wherever it is nested. A digest pinned in both documents is still copied once
// per staged row, because the union only feeds an IN test. With no pins nothing is copied, and the
// delete still clears the stage.
GraphResult<void> settle_staged_contents(sqlite::Session& session, std::string_view import_id) {
  if (auto kept = run(session,
                      "INSERT INTO inert_import_asset_contents(import_id,digest_sha256,media_type,byte_length,content) "
                      "SELECT import_id,digest_sha256,media_type,byte_length,content FROM graph_import_asset_contents "
                      "WHERE import_id=?1 AND digest_sha256 IN (SELECT pins.value FROM graph_imports imported,"
                      "json_tree(imported.inert_invocations_json) pins WHERE imported.import_id=?1 AND "
                      "pins.key='digestSha256' AND pins.type='text' UNION SELECT pins.value FROM graph_imports "
                      "imported,json_tree(imported.standalone_inputs_json) pins WHERE imported.import_id=?1 AND "
                      "pins.key='digestSha256' AND pins.type='text')",
                      import_id);
      !kept) {
    return kept;
  }
  // Must come after the copy, which reads these same rows. A failed copy returns earlier and
  // leaves the staged bytes in place.
  return run(session, "DELETE FROM graph_import_asset_contents WHERE import_id=?1", import_id);
}

GraphResult<void> store_receipt(sqlite::Session& session, std::string_view import_id, std::string_view receipt_json) {
  return run(session, "INSERT INTO graph_import_receipts(import_id,receipt_json) VALUES (?1,?2)", import_id,
             receipt_json);
}

GraphResult<std::optional<std::string>> stored_receipt(sqlite::Session& session, std::string_view import_id) {
  return fetch_scalar<std::string>(session, "SELECT receipt_json FROM graph_import_receipts WHERE import_id=?1",
                                   import_id);
}

}  // namespace vostrek::graph::storage::import_completions
