#include "graph/storage/sqlite/edges.h"

#include <fmt/format.h>

#include "graph/model/record_state.h"

namespace vostrek::graph::storage {

GraphResult<EdgeId> edges::valid_edge_id(std::int64_t value) { return stored_id<EdgeId>(value); }

std::expected<EdgeRow, sqlite::SqliteError> EdgeRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(EdgeRow{
      .id = in.get<std::int64_t>("id"),
      .left_id = in.get<std::int64_t>("left_id"),
      .right_id = in.get<std::int64_t>("right_id"),
      .state = in.get<std::string>("state"),
      .owner_interaction_id = in.get<std::int64_t>("owner_interaction_id"),
  });
}

GraphResult<EdgeRecord> EdgeRecord::try_from(EdgeRow row) {
  auto id = edges::valid_edge_id(row.id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto left = stored_id<NodeId>(row.left_id);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = stored_id<NodeId>(row.right_id);
  if (!right) return std::unexpected(std::move(right.error()));
  auto state = parse_record_state(row.state);
  if (!state) return std::unexpected(std::move(state.error()));
  auto owner = stored_id<NodeId>(row.owner_interaction_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  return EdgeRecord{.edge = GraphEdge{.id = *id, .endpoints = {*left, *right}, .state = *state},
                    .owner_interaction_id = *owner};
}

GraphResult<EdgeRecord> edges::visible(sqlite::Session& session, const ReaderScope& reader, EdgeId id) {
  static const std::string sql = fmt::format(
      "SELECT id,left_id,right_id,state,owner_interaction_id FROM edges WHERE id=?1 AND {}", scope_condition(2));
  auto row = fetch_optional_row<EdgeRow>(session, sql, id.value(), bind_value(reader.project), reader.thread.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(GraphError::not_found(fmt::format("edge {}", id.value())));
  auto record = EdgeRecord::try_from(std::move(**row));
  if (!record) return std::unexpected(std::move(record.error()));
  bool own_draft = record->edge.state == RecordState::draft && record->owner_interaction_id == reader.interaction;
  if (record->edge.state == RecordState::accepted || own_draft) return std::move(*record);
  return std::unexpected(GraphError::forbidden(fmt::format("edge {} is not readable by this interaction", id.value())));
}

}  // namespace vostrek::graph::storage
