/*
 * Writes an uploaded conversation into the database step by step while its import row is in state
 * 'staging'. The header comes first, since it creates the import row and the thread that later
 * calls find by import id; asset contents and turns follow, and the digest replaces its
 * placeholder at the end. A call can fail between two of its statements with the first already
 * done, so the caller's transaction has to undo the partial work.
 */
#include "app_server/storage/sqlite/conversation_import_staging.h"

#include <optional>
#include <string>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::conversation_imports {

namespace {

constexpr std::string_view staging_insert_import_sql =
    "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
    "VALUES (?1,?2,?3,?4,?5,'staging',?6)";
// ?2 fills both created_at and updated_at, so a thread without turns shows the conversation's own
// creation time until an appended turn moves updated_at.
constexpr std::string_view staging_insert_thread_sql =
    "INSERT INTO threads(title,project_id,created_at,updated_at,harness_configuration_name,permission_profile_id,"
    "conversation_import_id) VALUES (?1,NULL,?2,?2,?3,?4,?5)";
// Selecting the id from conversation_imports makes the state test part of the insert: without a
// staging row the SELECT is empty, nothing is inserted, and the changed count of 0 makes
// require_one refuse.
constexpr std::string_view staging_insert_content_sql =
    "INSERT INTO conversation_import_asset_contents(conversation_import_id,digest_sha256,content_json) "
    "SELECT id,?2,?3 FROM conversation_imports WHERE id=?1 AND state='staging'";
constexpr std::string_view staging_staged_thread_sql =
    "SELECT t.id FROM threads t JOIN conversation_imports ci ON ci.id=t.conversation_import_id "
    "WHERE ci.id=?1 AND ci.state='staging'";
constexpr std::string_view staging_insert_interaction_sql =
    "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,harness_configuration_name,"
    "harness_configuration_digest,completion_error,permission_profile_id,effective_execution_digest,"
    "effective_permission_receipt_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr std::string_view staging_insert_imported_turn_sql =
    "INSERT INTO imported_turns(conversation_import_id,source_turn_id,product_interaction_id,source_origin_json,"
    "source_completion_json) VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view staging_touch_thread_sql = "UPDATE threads SET updated_at=?1 WHERE id=?2";
constexpr std::string_view staging_finalize_digest_sql =
    "UPDATE conversation_imports SET source_sha256=?1 WHERE id=?2 AND state='staging'";
constexpr std::string_view staging_not_staged = "conversation import is not staged";
constexpr std::string_view staging_pending_digest = "pending";

// Keeps only the failure and drops the changed-row count, for statements whose count decides
// nothing.
std::expected<void, StorageError> staging_executed(std::expected<std::int64_t, vostrek::sqlite::SqliteError> done) {
  if (!done) return std::unexpected(StorageError::database(std::move(done.error())));
  return {};
}

// Both enumerations list the seven statuses in one order.
ImportCompletionStatus staging_stored_status(conversation_export::ExportCompletionStatus status) {
  // The cast carries the number across unchanged, so a status added or moved in only one
  // enumeration would be stored under the wrong name.
  return static_cast<ImportCompletionStatus>(status);
}

}  // namespace

std::expected<product::ThreadId, StorageError> stage_conversation_import(
    vostrek::sqlite::Session& session, std::string_view import_id,
    const conversation_export::ConversationExportHeader& header) {
  const auto& conversation = header.conversation;
  // The digest column starts with the placeholder because the body's digest is written only by the
  // finalize call. created_at takes the header's export time, not the time of the upload.
  auto import_row = session.execute(staging_insert_import_sql, import_id, staging_pending_digest,
                                    static_cast<std::int64_t>(header.export_version), json::write_text(header.producer),
                                    json::write_text(header), header.exported_at);
  if (auto done = staging_executed(std::move(import_row)); !done) return std::unexpected(std::move(done.error()));
  auto thread_row =
      session.execute(staging_insert_thread_sql, conversation.title, conversation.created_at,
                      conversation.harness_configuration_name, conversation.permission_profile_id, import_id);
  if (auto done = staging_executed(std::move(thread_row)); !done) return std::unexpected(std::move(done.error()));
  // This is the thread's id because its insert was the last one on the session; another insert
  // placed in between would change the answer.
  return session.last_insert_rowid();
}

std::expected<void, StorageError> append_conversation_import_visual_asset_content(
    vostrek::sqlite::Session& session, std::string_view import_id,
    const conversation_export::ExportVisualAssetContent& content) {
  auto inserted =
      session.execute(staging_insert_content_sql, import_id, content.digest_sha256, json::write_text(content));
  if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  return require_one(*inserted, staging_not_staged);
}

std::expected<product::InteractionId, StorageError> append_conversation_import_turn(
    vostrek::sqlite::Session& session, std::string_view import_id, conversation_export::ConversationExportTurn& turn) {
  std::optional<std::int64_t> thread_id;
  {
    // The block ends the lookup's statement before the inserts below run on the same session. The
    // join yields a thread only while the import is staging; without a row the call ends here,
    // before anything is written.
    auto statement = session.query(staging_staged_thread_sql, import_id);
    if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return std::unexpected(row_not_found());
    auto id = column<std::int64_t>(**row, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    thread_id = *id;
  }
  const auto& completion = turn.completion;
  std::optional<std::string> receipt_json;
  if (completion.effective_permission_receipt)
    receipt_json = json::write_text(*completion.effective_permission_receipt);
  auto interaction_row =
      session.execute(staging_insert_interaction_sql, *thread_id, static_cast<std::int64_t>(turn.sequence), turn.text,
                      turn.created_at, import_completion_status_text(staging_stored_status(completion.status)),
                      completion.harness_configuration_name, completion.harness_configuration_digest, completion.error,
                      completion.permission_profile_id, completion.effective_execution_digest, receipt_json);
  if (auto done = staging_executed(std::move(interaction_row)); !done) return std::unexpected(std::move(done.error()));
  // Taken before the imported_turns insert, which can move the session's last rowid; the id serves
  // both as that row's link and as the result.
  const std::int64_t interaction_id = session.last_insert_rowid();
  // The interaction row already holds the text, so this record carries an empty one;
  // stored_turn_from_row puts the two together again.
  const std::string stored = stored_turn_json(turn);
  auto turn_row = session.execute(staging_insert_imported_turn_sql, import_id, turn.id, interaction_id,
                                  json::write_text(turn.origin), stored);
  if (auto done = staging_executed(std::move(turn_row)); !done) return std::unexpected(std::move(done.error()));
  // The new time is not compared with the stored one, so the turn appended last decides updated_at
  // even if an earlier turn has a later time.
  if (auto done = staging_executed(session.execute(staging_touch_thread_sql, turn.created_at, *thread_id)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return product::InteractionId{interaction_id};
}

std::expected<void, StorageError> finalize_conversation_import_digest(vostrek::sqlite::Session& session,
                                                                      std::string_view import_id,
                                                                      std::string_view digest) {
  // The update tests the state but not the old digest, so a second call during staging overwrites
  // the first. Once the import has left staging, 0 rows change and require_one refuses.
  auto changed = session.execute(staging_finalize_digest_sql, digest, import_id);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return require_one(*changed, staging_not_staged);
}

}  // namespace vostrek::app_server::storage::sqlite::conversation_imports
