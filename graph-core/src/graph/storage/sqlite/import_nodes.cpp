/*
 * Reads the stored header of an import and writes the nodes made from it through one SQLite
 * session. The values flow in sequence: stage_row gives the ids a caller needs for an ImportScope,
 * the insert functions for nodes return new row ids, and those ids feed the client key and detail
 * asset rows. Failures come back as GraphResult errors, with none thrown or logged here. No
 * transaction is opened here, so a failed call leaves the earlier inserts to the caller's
 * transaction.
 */
#include "graph/storage/sqlite/import_nodes.h"

#include <utility>

#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::import_nodes {

namespace {

// Turns a missing row into a storage error, so that callers meet it in the same form as a failed
// query.
GraphError no_rows() { return storage_error(sqlite::SqliteError::column("Query returned no rows")); }

// The INSERT runs while the argument for changed is built, so it has finished before this body
// reads the rowid. The rowid belongs to the connection, so another insert in between would replace
// it.
GraphResult<std::int64_t> inserted(sqlite::Session& session, GraphResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return session.last_insert_rowid();
}

}  // namespace

GraphResult<StageRow> stage_row(sqlite::Session& session, std::string_view import_id) {
  auto statement = session.query(
      "SELECT source_sha256,project_id,thread_id,created_at,inert_invocations_json,standalone_inputs_json FROM "
      "graph_imports WHERE import_id=?1",
      import_id);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  // Two layers are tested: the step itself may fail, or it may succeed and find no row. Only after
  // both tests is the double dereference below valid.
  if (!*row) return std::unexpected(no_rows());
  ColumnReader columns(**row);
  StageRow stage;
  stage.source_sha256 = columns.get<std::string>("source_sha256");
  stage.project_id = columns.get<std::optional<std::int64_t>>("project_id");
  stage.thread_id = columns.get<std::int64_t>("thread_id");
  stage.created_at = columns.get<std::string>("created_at");
  stage.inert_invocations_json = columns.get<std::string>("inert_invocations_json");
  stage.standalone_inputs_json = columns.get<std::string>("standalone_inputs_json");
  // The getters return plain values, so whether the row was readable is decided by finish; the
  // stage must not be used before it.
  return storage_result(columns.finish(std::move(stage)));
}

GraphResult<std::int64_t> turn_count(sqlite::Session& session, std::string_view import_id) {
  auto count =
      fetch_scalar<std::int64_t>(session, "SELECT COUNT(*) FROM graph_import_turns WHERE import_id=?1", import_id);
  if (!count) return std::unexpected(std::move(count.error()));
  // COUNT(*) yields a row even when nothing matches, so an import without turns returns 0 and does
  // not end here.
  if (!*count) return std::unexpected(no_rows());
  return **count;
}

GraphResult<std::int64_t> insert_interaction_node(sqlite::Session& session, const ImportScope& scope,
                                                  std::string_view text, std::string_view key) {
  // Parameter ?3 is bound once and used twice, for title and detail. The owner is NULL here,
  // whereas a content node stores one.
  return inserted(session, execute(session,
                                   "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,"
                                   "owner_interaction_id,client_key) VALUES "
                                   "(?1,?2,'user-interaction','user',?3,?3,'accepted',NULL,?4)",
                                   scope.project_id, scope.thread_id, text, key));
}

GraphResult<std::int64_t> insert_content_node(sqlite::Session& session, const ImportScope& scope,
                                              const ContentNodeRow& row) {
  // The owner is a plain integer, so a number is bound in every case, never NULL. A row left at
  // its default would bind 0, so the caller has to set it from a known node id.
  return inserted(session, execute(session,
                                   "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,authored_detail,"
                                   "state,owner_interaction_id,client_key,artifact) VALUES "
                                   "(?1,?2,?3,?4,?5,?6,?7,'accepted',?8,?9,?10)",
                                   scope.project_id, scope.thread_id, row.kind, row.icon, row.title, row.detail,
                                   row.authored_detail, row.owner, row.client_key, row.artifact));
}

GraphResult<void> insert_node_client_key(sqlite::Session& session, std::int64_t node_id, std::string_view import_id,
                                         std::string_view client_key) {
  auto done = execute(session, "INSERT INTO imported_node_client_keys(node_id,import_id,client_key) VALUES (?1,?2,?3)",
                      node_id, import_id, client_key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

GraphResult<void> insert_detail_asset(sqlite::Session& session, std::int64_t node_id,
                                      const ImportedDetailAsset& asset) {
  auto done = execute(session,
                      "INSERT INTO authored_detail_assets(node_id,asset_id,digest_sha256,media_type,byte_length,"
                      "provenance_source,provenance_file_name) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                      node_id, asset.asset_id, asset.digest_sha256, asset.media_type, asset.byte_length,
                      asset.provenance_source, asset.provenance_file_name);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace vostrek::graph::storage::import_nodes
