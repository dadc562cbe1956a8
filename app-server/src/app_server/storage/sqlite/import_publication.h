#pragma once
// The writes and keyset read of publishing a staged conversation import:
// its next visual asset content past a digest, a materialized turn recorded,
// and the publication itself. Each statement names state 'staging', so an
// import published or removed meanwhile is never touched; a refused guard is
// IncompatibleSchema with its fixed text, and the caller's write rolls back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::import_publication {

// The content of the staging import with the least digest above `cursor`;
// none past the last one. One row at a time: a content may be as large as
// the file allows.
[[nodiscard]] std::expected<std::optional<conversation_export::ExportVisualAssetContent>, StorageError>
next_asset_content_on(vostrek::sqlite::Session& session, std::string_view import_id, std::string_view cursor);

struct MaterializedTurn {
  std::string import_id;
  std::string source_turn_id;
  std::optional<std::int64_t> graph_node_id;
  std::optional<std::string> output_json;  // compact; none is NULL
  std::string source_completion_json;      // the stored turn without its skipped inputs
};

// The turn's interaction gets its graph node and output, its imported turn
// the filtered record; either statement changing no row is
// "conversation import turn is missing or not staged".
[[nodiscard]] std::expected<void, StorageError> prepare_turn_on(vostrek::sqlite::Session& session,
                                                                const MaterializedTurn& turn);

// 'staging' → 'published' at `published_at`, only with a final digest and
// every accepted turn holding its graph node and output (else
// "conversation import is incomplete or not staged"); then every stored
// content whose digest no "digestSha256" under the header's invocations or
// bound inputs names goes.
[[nodiscard]] std::expected<void, StorageError> publish_on(vostrek::sqlite::Session& session,
                                                           std::string_view import_id, std::string_view published_at);

}  // namespace vostrek::app_server::storage::sqlite::import_publication
