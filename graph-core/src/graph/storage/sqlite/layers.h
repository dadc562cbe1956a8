#pragma once
// The layers module of the graph store: one layer read with its member
// lists and stored layout, the visibility rule for a reading interaction,
// and layer resolution, the one road by which a layer with its members
// reaches its readers. Everything runs on the caller's connection or
// transaction and only reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"
#include "graph/model/record_state.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::graph::storage {

// One `layers` row as selected, client key already taken from
// imported_layer_client_keys where the layer has one.
struct LayerRow {
  std::optional<std::int64_t> default_node_id;
  std::int64_t id = 0;
  std::string client_key;
  std::string state;
  std::int64_t owner_interaction_id = 0;
  std::optional<std::int64_t> layout_schema_version;
  std::optional<std::string> layout_edge_shape;
  std::optional<std::string> layout_edge_routes;
  std::optional<std::string> renderer;

  // Columns by name; a missing or undecodable column is an SQLite error.
  [[nodiscard]] static std::expected<LayerRow, sqlite::SqliteError> from_row(const sqlite::Row& row);
};

struct PlacementRow {
  std::int64_t node_id = 0;
  double x = 0;
  double y = 0;

  [[nodiscard]] static std::expected<PlacementRow, sqlite::SqliteError> from_row(const sqlite::Row& row);
};

struct LayerRecord {
  GraphLayer layer;
  NodeId owner_interaction_id;
};

namespace layers {
// The layer by id in the scope's project or standalone thread; none when
// it is missing, outside the scope or an imported provenance layer.
// Stored ids, state and layout are checked on every read.
[[nodiscard]] GraphResult<std::optional<LayerRecord>> record(sqlite::Session& session, const ReaderScope& scope,
                                                             LayerId layer_id);
// The record of layer `layer_id` from its row and member lists as read,
// with the same checks in the same order as record().
[[nodiscard]] GraphResult<LayerRecord> record_from(LayerId layer_id, LayerRow row, std::vector<NodeId> node_ids,
                                                   std::vector<EdgeId> edge_ids,
                                                   std::span<const PlacementRow> placements);
// The layer when the reader may see it: accepted, or authored by the
// reader in any state. NotFound "layer <id>" when record() finds none,
// Forbidden "layer <id> is not readable by this interaction" otherwise.
[[nodiscard]] GraphResult<GraphLayer> visible(sqlite::Session& session, const ReaderScope& reader, LayerId layer_id);

// Writes of layer authoring, on the caller's write transaction.
//
// A live (not stopped) artifact layer holding `node`, other than the
// owner's layer under `client_key`.
[[nodiscard]] GraphResult<std::optional<LayerId>> live_artifact_layer(sqlite::Session& session, NodeId node,
                                                                      NodeId owner, std::string_view client_key);
// The owner's layer under the client key with its state.
[[nodiscard]] GraphResult<std::optional<std::pair<LayerId, RecordState>>> owned_by_client_key(
    sqlite::Session& session, NodeId owner, std::string_view client_key);
// A new draft layer of the reader; members are written by write_members.
[[nodiscard]] GraphResult<LayerId> insert_draft(sqlite::Session& session, const ReaderScope& reader,
                                                const LayerDraft& draft, const LayerLayout& layout,
                                                const std::optional<std::string>& renderer);
// Drops the members (placements go with them) and rewrites the layout
// columns; id, key, owner, scope and state stay.
[[nodiscard]] GraphResult<void> rewrite_draft(sqlite::Session& session, LayerId layer, const LayerDraft& draft,
                                              const LayerLayout& layout, const std::optional<std::string>& renderer);
// Member nodes, edges and placements, each list counting from 0.
[[nodiscard]] GraphResult<void> write_members(sqlite::Session& session, LayerId layer, const LayerDraft& draft,
                                              const LayerLayout& layout);
// Reached from the owner's draft root action through the owner's draft
// navigate actions.
[[nodiscard]] GraphResult<bool> reachable_from_root(sqlite::Session& session, NodeId owner, LayerId layer);
// Draft to stopped while still the owner's draft; false when no row changed.
[[nodiscard]] GraphResult<bool> stop_draft(sqlite::Session& session, LayerId layer, NodeId owner);
// The owner's draft layers in id order, whatever reaches them.
[[nodiscard]] GraphResult<std::vector<LayerId>> draft_ids(sqlite::Session& session, NodeId owner);
}  // namespace layers

namespace layers {

// Stored integers to graph ids: 0 or less is Internal "database returned
// an invalid <kind> ID".
[[nodiscard]] GraphResult<NodeId> valid_node_id(std::int64_t value);
[[nodiscard]] GraphResult<EdgeId> valid_edge_id(std::int64_t value);
[[nodiscard]] GraphResult<LayerId> valid_layer_id(std::int64_t value);
[[nodiscard]] GraphResult<ActionId> valid_action_id(std::int64_t value);
// Element by element, stopping at the first refused value.
[[nodiscard]] GraphResult<std::vector<NodeId>> valid_node_ids(std::span<const std::int64_t> values);
[[nodiscard]] GraphResult<std::vector<EdgeId>> valid_edge_ids(std::span<const std::int64_t> values);

// The layout kept in a layer's version column, placement rows, edge shape
// and routes text, re-validated against the layer's members. None for a
// layer stored without a layout; Internal for anything a writer could not
// have stored.
[[nodiscard]] GraphResult<std::optional<LayerLayout>> stored_layout(
    LayerId layer_id, std::optional<std::int64_t> version, const std::optional<std::string>& edge_shape,
    const std::optional<std::string>& edge_routes, std::span<const PlacementRow> placements,
    std::span<const NodeId> node_ids, std::span<const EdgeId> edge_ids);

// The text for layout_edge_routes: none without routes (the column stays
// NULL, never "[]"), else the routes as one compact JSON array.
[[nodiscard]] GraphResult<std::optional<std::string>> stored_routes(const LayerLayout& layout);

// The layout of a draft that passed validation.
[[nodiscard]] GraphResult<LayerLayout> layout(const LayerDraft& draft);

// The layer with its member nodes, edges and actions as `reader` may see
// them. With `accepted_only`, every part must be accepted. The first
// refusal ends the resolution; nothing is written.
[[nodiscard]] GraphResult<ResolvedLayer> resolve(sqlite::Session& session, const ReaderScope& reader, LayerId layer_id,
                                                 bool accepted_only);

}  // namespace layers

}  // namespace vostrek::graph::storage
