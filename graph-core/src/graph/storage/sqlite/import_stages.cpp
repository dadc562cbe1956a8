/*
 * Writes and reads the staging tables that hold an import before its graph exists. The two
 * existence checks tell a caller whether the import id or thread is already in use; insert_stage
 * does not call them itself. Turns are then appended one at a time and read back by position, and
 * asset bytes are stored beside them. Both turns and assets are tied to the stage by its import
 * id, so the stage goes in first.
 */
#include "graph/storage/sqlite/import_stages.h"

#include <utility>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

GraphResult<bool> import_stages::identity_taken(sqlite::Session& session, std::string_view import_id, ThreadId thread) {
  // Either match is enough: a new import id still counts as taken when its thread already has a
  // stage.
  return fetch_exists(session, "SELECT EXISTS(SELECT 1 FROM graph_imports WHERE import_id=?1 OR thread_id=?2)",
                      import_id, thread.value());
}

GraphResult<bool> import_stages::thread_holds_graph_rows(sqlite::Session& session, ThreadId thread) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM nodes WHERE thread_id=?1) OR EXISTS(SELECT 1 FROM layers WHERE "
                      "thread_id=?1) OR EXISTS(SELECT 1 FROM edges WHERE thread_id=?1) OR EXISTS(SELECT 1 FROM "
                      "actions WHERE thread_id=?1)",
                      thread.value());
}

GraphResult<void> import_stages::insert_stage(sqlite::Session& session, const ImportStageRow& row) {
  auto inserted = execute(session,
                          "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at,"
                          "inert_invocations_json,standalone_inputs_json) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                          row.import_id, row.source_sha256, bind_value(row.project_id), row.thread_id.value(),
                          row.created_at, row.inert_invocations_json, row.standalone_inputs_json);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

GraphResult<std::int64_t> import_stages::append_turn(sqlite::Session& session, std::string_view import_id,
                                                     std::string_view source_turn_id, std::string_view turn_json) {
  auto count =
      fetch_scalar<std::int64_t>(session, "SELECT count(*) FROM graph_import_turns WHERE import_id=?1", import_id);
  if (!count) return std::unexpected(std::move(count.error()));
  // The count of staged turns serves as the next position, so positions start at 0: with three
  // turns at 0, 1 and 2, the next one gets 3. This holds only while turns are not removed singly
  // and no other writer comes between the count and the insert.
  const std::int64_t position = count->value_or(0);
  // Selecting from the EXISTS test makes an unknown import insert zero rows, which the returned
  // change count shows, instead of raising an error.
  return execute(session,
                 "INSERT INTO graph_import_turns(import_id,position,source_turn_id,turn_json) SELECT ?1,?2,?3,?4 "
                 "WHERE EXISTS(SELECT 1 FROM graph_imports WHERE import_id=?1)",
                 import_id, position, source_turn_id, turn_json);
}

GraphResult<std::optional<std::string>> import_stages::turn_json(sqlite::Session& session, std::string_view import_id,
                                                                 std::int64_t position) {
  return fetch_scalar<std::string>(
      session, "SELECT turn_json FROM graph_import_turns WHERE import_id=?1 AND position=?2", import_id, position);
}

GraphResult<void> import_stages::insert_asset_content(sqlite::Session& session, const ImportAssetContentRow& row) {
  // The length is stored as given and not compared with the size of the content, so the caller
  // must pass a matching pair.
  auto inserted = execute(session,
                          "INSERT INTO graph_import_asset_contents(import_id,digest_sha256,media_type,byte_length,"
                          "content) VALUES (?1,?2,?3,?4,?5)",
                          row.import_id, row.digest_sha256, row.media_type, row.byte_length, row.content);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace vostrek::graph::storage
