#pragma once
// Edges and layers that finalising an import writes: accepted-view layers
// with their layout, provenance layers that only keep an action's source
// layer identity, single-node context occurrence layers, their imported
// client keys and their members. Everything runs on the caller's write
// transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/storage/sqlite/import_nodes.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage::import_layers {

using import_nodes::ImportScope;

// `left` below `right`, as the edges table requires.
[[nodiscard]] GraphResult<std::int64_t> insert_edge(sqlite::Session& session, const ImportScope& scope,
                                                    std::int64_t left, std::int64_t right, std::int64_t owner,
                                                    std::string_view client_key);

// The layout columns of one accepted-view layer; all absent without layout.
struct LayerRow {
  std::optional<std::int64_t> layout_version;
  std::int64_t owner = 0;
  std::string_view client_key;  // the portable id
  std::optional<std::int64_t> default_node;
  std::optional<std::string> edge_shape;
  std::optional<std::string> edge_routes;
  std::optional<std::string> renderer;
};
[[nodiscard]] GraphResult<std::int64_t> insert_layer(sqlite::Session& session, const ImportScope& scope,
                                                     const LayerRow& row);
// A layer without layout columns (provenance layers).
[[nodiscard]] GraphResult<std::int64_t> insert_plain_layer(sqlite::Session& session, const ImportScope& scope,
                                                           std::int64_t owner, std::string_view client_key);
// A layer whose layout version is NULL (context occurrence layers).
[[nodiscard]] GraphResult<std::int64_t> insert_unlaid_layer(sqlite::Session& session, const ImportScope& scope,
                                                            std::int64_t owner, std::string_view client_key);

[[nodiscard]] GraphResult<void> insert_layer_client_key(sqlite::Session& session, std::int64_t layer_id,
                                                        std::string_view import_id, std::string_view client_key);
[[nodiscard]] GraphResult<void> mark_provenance_layer(sqlite::Session& session, std::int64_t layer_id,
                                                      std::string_view import_id);

[[nodiscard]] GraphResult<void> insert_layer_node(sqlite::Session& session, std::int64_t layer_id, std::int64_t node_id,
                                                  std::int64_t position);
[[nodiscard]] GraphResult<void> insert_layer_edge(sqlite::Session& session, std::int64_t layer_id, std::int64_t edge_id,
                                                  std::int64_t position);
[[nodiscard]] GraphResult<void> insert_layer_placement(sqlite::Session& session, std::int64_t layer_id,
                                                       std::int64_t node_id, std::int64_t position, double x, double y);

}  // namespace vostrek::graph::storage::import_layers
