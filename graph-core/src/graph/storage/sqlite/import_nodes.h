#pragma once
// Rows that finalising an import reads from its stage and the nodes it
// writes: the stage metadata, the turn count, interaction and content nodes
// with their imported client keys and detail asset rows. Everything runs on
// the caller's write transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/model/imported.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage::import_nodes {

// The graph_imports row as stored; the caller checks the values.
struct StageRow {
  std::string source_sha256;
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;
  std::string created_at;
  std::string inert_invocations_json;
  std::string standalone_inputs_json;
};

// Storage (no rows) when the import has no stage.
[[nodiscard]] GraphResult<StageRow> stage_row(sqlite::Session& session, std::string_view import_id);
[[nodiscard]] GraphResult<std::int64_t> turn_count(sqlite::Session& session, std::string_view import_id);

// The project and thread every imported row carries.
struct ImportScope {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;
};

// An accepted user-interaction node titled and detailed by the turn's text.
[[nodiscard]] GraphResult<std::int64_t> insert_interaction_node(sqlite::Session& session, const ImportScope& scope,
                                                                std::string_view text, std::string_view key);

struct ContentNodeRow {
  std::string_view kind;
  std::string_view icon;
  std::string_view title;
  std::string_view detail;
  std::optional<std::string> authored_detail;  // compact JSON text
  std::int64_t owner = 0;
  std::string_view client_key;          // the portable id
  std::optional<std::string> artifact;  // compact JSON text
};

[[nodiscard]] GraphResult<std::int64_t> insert_content_node(sqlite::Session& session, const ImportScope& scope,
                                                            const ContentNodeRow& row);
// The authored client key that readers show in place of the portable id.
[[nodiscard]] GraphResult<void> insert_node_client_key(sqlite::Session& session, std::int64_t node_id,
                                                       std::string_view import_id, std::string_view client_key);
[[nodiscard]] GraphResult<void> insert_detail_asset(sqlite::Session& session, std::int64_t node_id,
                                                    const ImportedDetailAsset& asset);

}  // namespace vostrek::graph::storage::import_nodes
