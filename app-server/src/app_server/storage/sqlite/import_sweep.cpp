/*
 * Finds imports still staging and discards them one at a time: the id list feeds
 * discard_staged_conversation_import_on, which deletes thread and import row and accepts only one
 * of each.
 */
#include "app_server/storage/sqlite/import_sweep.h"

#include <cstdint>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::import_sweep {

namespace {

constexpr std::string_view not_staged = "conversation import is not staged";

struct StagedImportIdRow {
  static std::expected<std::string, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    return row.get<std::string>("id");
  }
};

}  // namespace

std::expected<std::vector<std::string>, StorageError> staged_conversation_import_ids_on(
    vostrek::sqlite::Session& session) {
  return fetch_rows<StagedImportIdRow>(
      session, "SELECT id FROM conversation_imports WHERE state='staging' ORDER BY created_at,id");
}

std::expected<void, StorageError> discard_staged_conversation_import_on(vostrek::sqlite::Session& session,
                                                                        std::string_view import_id) {
  const std::string id(import_id);
  // The thread goes first because its guard looks up the import row; with that row already
  // deleted, EXISTS would fail and this statement would match nothing.
  auto thread = session.execute(
      "DELETE FROM threads WHERE conversation_import_id=?1 AND EXISTS(SELECT 1 FROM conversation_imports WHERE id=?1 "
      "AND state='staging')",
      id);
  if (!thread) return std::unexpected(StorageError::database(std::move(thread.error())));
  auto import = session.execute("DELETE FROM conversation_imports WHERE id=?1 AND state='staging'", id);
  if (!import) return std::unexpected(StorageError::database(std::move(import.error())));
  // Both counts are judged after both deletes ran, so a refusal, say for an import with two
  // threads, leaves deletions behind for the caller to roll back.
  if (*thread != 1 || *import != 1) return std::unexpected(StorageError::incompatible_schema(not_staged));
  return {};
}

}  // namespace vostrek::app_server::storage::sqlite::import_sweep
