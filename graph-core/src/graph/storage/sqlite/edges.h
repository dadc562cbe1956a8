#pragma once
// Rows of the `edges` table and the reading of one edge for a reader.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/edge.h"
#include "graph/model/ids.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace edges {
// "database returned an invalid edge ID" for a stored value of 0 or less.
[[nodiscard]] GraphResult<EdgeId> valid_edge_id(std::int64_t value);
}  // namespace edges

// id, left_id, right_id, state, owner_interaction_id by column name.
struct EdgeRow {
  std::int64_t id = 0;
  std::int64_t left_id = 0;
  std::int64_t right_id = 0;
  std::string state;
  std::int64_t owner_interaction_id = 0;

  [[nodiscard]] static std::expected<EdgeRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// An edge with the interaction that authored it; endpoints as stored
// (the smaller node id first).
struct EdgeRecord {
  GraphEdge edge;
  NodeId owner_interaction_id;

  [[nodiscard]] static GraphResult<EdgeRecord> try_from(EdgeRow row);

  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

namespace edges {
// Accepted edges and the reader's own drafts. An edge outside the scope is
// NotFound "edge <id>" exactly like a missing one; one in scope but not
// readable is Forbidden "edge <id> is not readable by this interaction".
[[nodiscard]] GraphResult<EdgeRecord> visible(sqlite::Session& session, const ReaderScope& reader, EdgeId id);
// The members of the layer that visible() would return, in member order, in
// one statement; a member it would refuse is simply left out.
[[nodiscard]] GraphResult<std::vector<EdgeRecord>> visible_in_layer(sqlite::Session& session, const ReaderScope& reader,
                                                                    LayerId layer);

// The interaction's edge under its client key, in any state.
[[nodiscard]] GraphResult<std::optional<EdgeRecord>> owned_by_client_key(sqlite::Session& session, NodeId owner,
                                                                         std::string_view client_key);
// An edge of the scope joining exactly these endpoints (left < right) that
// is accepted or authored by the reader, in any state.
[[nodiscard]] GraphResult<std::optional<EdgeId>> joining(sqlite::Session& session, const ReaderScope& reader,
                                                         NodeId left, NodeId right);
// Another accepted edge of the reader's project (or, without one, its
// thread) from `left` to `right`, in that direction.
[[nodiscard]] GraphResult<std::optional<EdgeId>> accepted_duplicate(sqlite::Session& session, const ReaderScope& reader,
                                                                    EdgeId edge, NodeId left, NodeId right);
// A draft edge of the reader; the new id.
[[nodiscard]] GraphResult<EdgeId> insert_draft(sqlite::Session& session, const ReaderScope& reader, NodeId left,
                                               NodeId right, std::string_view client_key);
}  // namespace edges

}  // namespace vostrek::graph::storage
