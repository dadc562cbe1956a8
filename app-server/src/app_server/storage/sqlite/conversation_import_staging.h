#pragma once
// The writes of an upload being staged, one for each line of the export file:
// the header makes the import row (state 'staging', digest "pending") and
// its thread; each visualAssetContent line adds a content row; each turn
// line adds an interaction, its imported turn and the thread's new time;
// the end of the body writes the digest. Every write after the header names
// the state 'staging' in its own statement (or, for a turn, the lookup of
// the thread), so an import removed or published meanwhile refuses it with
// IncompatibleSchema "conversation import is not staged". Each runs on the
// session its caller passes; none begins or commits.
#include <expected>
#include <string_view>

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::conversation_imports {

// The import row and its thread; the thread's id.
[[nodiscard]] std::expected<product::ThreadId, StorageError> stage_conversation_import(
    vostrek::sqlite::Session& session, std::string_view import_id,
    const conversation_export::ConversationExportHeader& header);

// One content row; a second content of one digest is the table's key
// conflict (Database).
[[nodiscard]] std::expected<void, StorageError> append_conversation_import_visual_asset_content(
    vostrek::sqlite::Session& session, std::string_view import_id,
    const conversation_export::ExportVisualAssetContent& content);

// The turn's interaction and imported turn, and the thread's updated_at set
// to the turn's createdAt; the interaction's id. The text goes to the
// interaction row alone (stored_turn_json, conversation_imports.h), which
// is why the turn is borrowed writable; it comes back as it came. A staging
// import without its thread is Database (no row); a repeated turn id the
// table's key conflict.
[[nodiscard]] std::expected<product::InteractionId, StorageError> append_conversation_import_turn(
    vostrek::sqlite::Session& session, std::string_view import_id, conversation_export::ConversationExportTurn& turn);

// The body's digest in place of "pending".
[[nodiscard]] std::expected<void, StorageError> finalize_conversation_import_digest(vostrek::sqlite::Session& session,
                                                                                    std::string_view import_id,
                                                                                    std::string_view digest);

}  // namespace vostrek::app_server::storage::sqlite::conversation_imports
