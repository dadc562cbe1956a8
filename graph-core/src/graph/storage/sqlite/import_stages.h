#pragma once
// Rows of the staging tables of a conversation import: the stage, its turns
// by position and the bytes of its visual assets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

struct ImportStageRow {
  std::string_view import_id;
  std::string_view source_sha256;
  std::optional<ProjectId> project_id;
  ThreadId thread_id;
  std::string_view created_at;
  std::string_view inert_invocations_json;
  std::string_view standalone_inputs_json;
};

struct ImportAssetContentRow {
  std::string_view import_id;
  std::string_view digest_sha256;
  std::string_view media_type;
  std::uint64_t byte_length = 0;
  std::span<const std::uint8_t> content;
};

namespace import_stages {

// A stage already holds this import id or this thread.
[[nodiscard]] GraphResult<bool> identity_taken(sqlite::Session& session, std::string_view import_id, ThreadId thread);
// Nodes, layers, edges or actions of the thread exist.
[[nodiscard]] GraphResult<bool> thread_holds_graph_rows(sqlite::Session& session, ThreadId thread);
[[nodiscard]] GraphResult<void> insert_stage(sqlite::Session& session, const ImportStageRow& row);

// Appends the turn after the staged ones; the number of rows inserted,
// 0 when no stage has the import id. A repeated source turn id is Storage.
[[nodiscard]] GraphResult<std::int64_t> append_turn(sqlite::Session& session, std::string_view import_id,
                                                    std::string_view source_turn_id, std::string_view turn_json);
// The stored text of the turn at `position`; none without such a row.
[[nodiscard]] GraphResult<std::optional<std::string>> turn_json(sqlite::Session& session, std::string_view import_id,
                                                                std::int64_t position);

// The table's keys and checks refuse an unknown stage and a repeated digest
// (Storage).
[[nodiscard]] GraphResult<void> insert_asset_content(sqlite::Session& session, const ImportAssetContentRow& row);

}  // namespace import_stages

}  // namespace vostrek::graph::storage
