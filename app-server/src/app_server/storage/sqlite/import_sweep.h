#pragma once
// The rows start-up removes for a conversation import that a previous
// process left staging: its thread (with everything hanging off it) and its
// import row. Both functions run on the session their caller passes and
// never begin or commit.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::import_sweep {

// The ids of the imports still staging, oldest first (ties by id).
[[nodiscard]] std::expected<std::vector<std::string>, StorageError> staged_conversation_import_ids_on(
    vostrek::sqlite::Session& session);

// Deletes the staging import's thread, then its row. Unless each statement
// removed exactly one row: IncompatibleSchema "conversation import is not
// staged", and the caller rolls back.
[[nodiscard]] std::expected<void, StorageError> discard_staged_conversation_import_on(vostrek::sqlite::Session& session,
                                                                                      std::string_view import_id);

}  // namespace vostrek::app_server::storage::sqlite::import_sweep
