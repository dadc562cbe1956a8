#pragma once
// Rows of an imported conversation: `conversation_imports` (one per export
// file, "staging" while its turns are staged, then "published"),
// `imported_turns` (one per turn, naming the interaction made for it) and
// `conversation_import_asset_contents` (the image contents of the file).
// The import service writes these tables; here are the helpers its
// statements share and the reads of the rows. Every function runs on the
// session its caller passes; none begins or commits. In every read the first
// failing row fails the whole read, and rows keep their statement's order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/turn_origin.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "support/json/read_error.h"
#include "support/json/record.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage {

// The statuses an imported interaction may hold, in this order.
enum class ImportCompletionStatus { not_started, running, submitted, waiting_for_approval, accepted, failed, stopped };

std::string_view import_completion_status_text(ImportCompletionStatus status);

struct StagedConversationTurnSummary {
  std::string source_turn_id;
  std::uint32_t sequence = 0;  // the interaction's sequence in the thread
  product::InteractionId product_interaction_id;
  ImportCompletionStatus completion_status = ImportCompletionStatus::not_started;

  friend bool operator==(const StagedConversationTurnSummary&, const StagedConversationTurnSummary&) = default;
};

// An import still staging, with its thread and its turns in sequence order.
struct StagedConversationImport {
  std::string source_sha256;
  std::string header_json;
  product::ThreadId thread_id = 0;
  std::vector<StagedConversationTurnSummary> turns;

  friend bool operator==(const StagedConversationImport&, const StagedConversationImport&) = default;
};

struct PublishedConversationTurn {
  std::string source_turn_id;
  product::InteractionId product_interaction_id;
  std::optional<std::int64_t> graph_node_id;
  std::string completion_status;  // as stored

  friend bool operator==(const PublishedConversationTurn&, const PublishedConversationTurn&) = default;
};

struct PublishedConversationImport {
  std::string id;
  std::string source_sha256;
  std::string header_json;
  product::ThreadId thread_id = 0;
  std::vector<PublishedConversationTurn> turns;  // in sequence order

  friend bool operator==(const PublishedConversationImport&, const PublishedConversationImport&) = default;
};

// One imported turn as a re-export carries it unchanged: the export file's
// turn record as the import stored it, its text read from the interaction
// when the stored record left it to that row.
struct ImportedTurnExportRecord {
  std::int64_t product_interaction_id = 0;
  std::string source_turn_id;
  conversation_export::ExportTurnOrigin source_origin;
  conversation_export::ConversationExportTurn source_completion;
  std::uint32_t export_version = 0;

  friend bool operator==(const ImportedTurnExportRecord&, const ImportedTurnExportRecord&) = default;
};

}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite::conversation_imports {

// Succeeds when a statement changed exactly one row; otherwise
// IncompatibleSchema carrying `text`, so a statement that finds its row
// already published, or gone, is refused.
[[nodiscard]] std::expected<void, StorageError> require_one(std::int64_t changed, std::string_view text);

// Serialization carrying the reader's own text.
[[nodiscard]] StorageError serialization(const json::ReadError& error);

// Exactly one of the seven names; anything else is Serialization "stored
// import completion status is invalid: " and the text.
[[nodiscard]] std::expected<ImportCompletionStatus, StorageError> parse_completion_status(std::string_view text);

// Columns by position: source_turn_id, sequence (0 to 4294967295, else
// Serialization "stored import sequence is invalid"), product_interaction_id,
// completion_status.
[[nodiscard]] std::expected<StagedConversationTurnSummary, StorageError> staged_turn_from_row(
    const vostrek::sqlite::Row& row);

// The staging import `import_id` with its thread and turns; none when no
// staging import has that id (a published one included).
[[nodiscard]] std::expected<std::optional<StagedConversationImport>, StorageError> staged_import(
    vostrek::sqlite::Session& session, std::string_view import_id);

// Columns by position: source_turn_id, product_interaction_id,
// graph_node_id (NULL for none), completion_status (kept as stored).
[[nodiscard]] std::expected<PublishedConversationTurn, StorageError> published_turn_from_row(
    const vostrek::sqlite::Row& row);

// Every published import, newest `created_at` first, each with its turns.
[[nodiscard]] std::expected<std::vector<PublishedConversationImport>, StorageError> published_imports(
    vostrek::sqlite::Session& session);

// Column 0, `content_json`, parsed; a parse failure is Serialization.
[[nodiscard]] std::expected<conversation_export::ExportVisualAssetContent, StorageError> asset_content_from_row(
    const vostrek::sqlite::Row& row);

// The asset contents of the published import that `thread_id` came from,
// by ascending digest; empty for an ordinary thread or a staging import.
[[nodiscard]] std::expected<std::vector<conversation_export::ExportVisualAssetContent>, StorageError>
imported_asset_contents(vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The header text of the published import that `thread_id` came from;
// none for an ordinary thread or a staging import.
[[nodiscard]] std::expected<std::optional<std::string>, StorageError> imported_header_json(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The stored form of an imported turn: the record without its text, which
// the turn's interaction row holds, so an upload writes each text once.
// The text is taken out for the writing and put back: `turn` is handed back
// as it came.
[[nodiscard]] std::string stored_turn_json(conversation_export::ConversationExportTurn& turn);

// Turn `source_turn_id` of the staging import `import_id` as stored, its
// text from the interaction row when the stored record has none; no such row
// (the import is published or unknown, or lacks the turn) is Database, a
// stored text that does not read as a turn Serialization.
[[nodiscard]] std::expected<conversation_export::ConversationExportTurn, StorageError> staged_turn(
    vostrek::sqlite::Session& session, std::string_view import_id, std::string_view source_turn_id);

// Removes the staging import `import_id` with its one thread (and, through
// the thread, its interactions and turns) and its asset contents. Anything
// but exactly one staging import with exactly one thread is
// IncompatibleSchema "conversation import is not staged"; the caller's
// transaction (or savepoint) must then be rolled back, as the store's
// write does for a refused write.
[[nodiscard]] std::expected<void, StorageError> remove_staged_import(vostrek::sqlite::Session& session,
                                                                     std::string_view import_id);

// Columns by name: export_version (unsigned 32-bit, else Database),
// product_interaction_id, source_turn_id, source_origin_json,
// source_completion_json and interaction_text (the text when the stored
// record has none), read in this order; a text that does not read as its
// record is Serialization.
[[nodiscard]] std::expected<ImportedTurnExportRecord, StorageError> imported_turn_export_record_from_row(
    const vostrek::sqlite::Row& row);

// The imported turns of the published import that `thread_id` came from,
// by ascending interaction id; empty for an ordinary thread or a staging
// import.
[[nodiscard]] std::expected<std::vector<ImportedTurnExportRecord>, StorageError> imported_turn_export_records(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

}  // namespace vostrek::app_server::storage::sqlite::conversation_imports
