/*
 * Reads, searches for and creates edges on behalf of a reader. Full edges come in two stages: a
 * raw row is filled by column name, then converted to a record whose ids and state have been
 * checked. Searches that need only an id skip the record and check the id alone. Scope is enforced
 * inside the SQL through the reader's project and thread, so those two values must be bound
 * exactly where the scope text expects them.
 */
#include "graph/storage/sqlite/edges.h"

#include <fmt/format.h>

#include "graph/model/record_state.h"

namespace vostrek::graph::storage {

GraphResult<EdgeId> edges::valid_edge_id(std::int64_t value) { return stored_id<EdgeId>(value); }

// Columns are found by name, which is why the joined query in visible_in_layer gives each one a
// plain alias.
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

// Checks run in the order id, left, right, state, owner, and the first failure is the one
// returned. The endpoints are kept in stored order; they are neither swapped nor compared here.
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

// Scope is tested in SQL but readability in code, so that the two refusals can differ: no row
// becomes NotFound, while a row the reader may not see becomes Forbidden.
GraphResult<EdgeRecord> edges::visible(sqlite::Session& session, const ReaderScope& reader, EdgeId id) {
  // Built once, on the first call. The scope text numbers its parameters from ?2, so project and
  // thread must follow the edge id in the bind list.
  static const std::string sql = fmt::format(
      "SELECT id,left_id,right_id,state,owner_interaction_id FROM edges WHERE id=?1 AND {}", scope_condition(2));
  auto row = fetch_optional_row<EdgeRow>(session, sql, id.value(), bind_value(reader.project), reader.thread.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(GraphError::not_found(fmt::format("edge {}", id.value())));
  auto record = EdgeRecord::try_from(std::move(**row));
  if (!record) return std::unexpected(std::move(record.error()));
  // A draft owned by interaction 5 is readable by reader 5 and Forbidden to reader 6. An edge in a
  // state other than accepted or draft is refused even to its owner.
  bool own_draft = record->edge.state == RecordState::draft && record->owner_interaction_id == reader.interaction;
  if (record->edge.state == RecordState::accepted || own_draft) return std::move(*record);
  return std::unexpected(GraphError::forbidden(fmt::format("edge {} is not readable by this interaction", id.value())));
}

GraphResult<std::vector<EdgeRecord>> edges::visible_in_layer(sqlite::Session& session, const ReaderScope& reader,
                                                             LayerId layer) {
  // The state test repeats the rule at the end of visible() and must change together with it, or a
  // layer would list edges that a single read refuses. Parameter ?1 is the layer, ?2 and ?3 are
  // the scope, ?4 is the interaction.
  static const std::string sql = fmt::format(
      "SELECT e.id AS id,e.left_id AS left_id,e.right_id AS right_id,e.state AS state,e.owner_interaction_id AS "
      "owner_interaction_id FROM layer_edges m JOIN edges e ON e.id=m.edge_id WHERE m.layer_id=?1 AND {} AND "
      "(e.state='accepted' OR (e.state='draft' AND e.owner_interaction_id=?4)) ORDER BY m.position",
      scope_condition(2, "e"));
  auto rows = fetch_rows<EdgeRow>(session, sql, layer.value(), bind_value(reader.project), reader.thread.value(),
                                  reader.interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](EdgeRow row) { return EdgeRecord::try_from(std::move(row)); });
}

// Neither scope nor state is tested; owner and key alone select the edge.
GraphResult<std::optional<EdgeRecord>> edges::owned_by_client_key(sqlite::Session& session, NodeId owner,
                                                                  std::string_view client_key) {
  auto row = fetch_optional_row<EdgeRow>(
      session,
      "SELECT id,left_id,right_id,state,owner_interaction_id FROM edges WHERE owner_interaction_id=?1 AND "
      "client_key=?2",
      owner.value(), client_key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<EdgeRecord>();
  auto record = EdgeRecord::try_from(std::move(**row));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<EdgeRecord>(std::move(*record));
}

// Endpoints are matched as given: an edge stored as 3 to 8 is found with left 3 and right 8, not
// the other way round. When several edges qualify, the lowest id is returned. The scope parameters
// start at ?4, after the interaction.
GraphResult<std::optional<EdgeId>> edges::joining(sqlite::Session& session, const ReaderScope& reader, NodeId left,
                                                  NodeId right) {
  static const std::string sql = fmt::format(
      "SELECT id FROM edges WHERE left_id=?1 AND right_id=?2 AND (state='accepted' OR owner_interaction_id=?3) "
      "AND {} ORDER BY id LIMIT 1",
      scope_condition(4));
  auto id = fetch_scalar<std::int64_t>(session, sql, left.value(), right.value(), reader.interaction.value(),
                                       bind_value(reader.project), reader.thread.value());
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::optional<EdgeId>();
  auto valid = edges::valid_edge_id(**id);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return std::optional<EdgeId>(*valid);
}

// The edge being checked is excluded by id, so it cannot count as its own duplicate. With project
// 2, an accepted edge from another thread of project 2 matches; without a project, only edges that
// have no project and share the reader's thread do. If several match, which one is returned is not
// fixed.
GraphResult<std::optional<EdgeId>> edges::accepted_duplicate(sqlite::Session& session, const ReaderScope& reader,
                                                             EdgeId edge, NodeId left, NodeId right) {
  auto id = fetch_scalar<std::int64_t>(
      session,
      "SELECT id FROM edges WHERE id<>?1 AND left_id=?2 AND right_id=?3 AND state='accepted' AND ((?4 IS NOT NULL AND "
      "project_id=?4) OR (?4 IS NULL AND project_id IS NULL AND thread_id=?5)) LIMIT 1",
      edge.value(), left.value(), right.value(), bind_value(reader.project), reader.thread.value());
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::optional<EdgeId>();
  auto valid = edges::valid_edge_id(**id);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return std::optional<EdgeId>(*valid);
}

// Endpoints are stored in the order given, so the caller must pass the smaller id first for
// joining() to find the edge later. RETURNING hands back the new id from the insert itself, with
// no second query.
GraphResult<EdgeId> edges::insert_draft(sqlite::Session& session, const ReaderScope& reader, NodeId left, NodeId right,
                                        std::string_view client_key) {
  auto id = fetch_scalar<std::int64_t>(
      session,
      "INSERT INTO edges(project_id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) "
      "VALUES (?1,?2,?3,?4,'draft',?5,?6) RETURNING id",
      bind_value(reader.project), reader.thread.value(), left.value(), right.value(), reader.interaction.value(),
      client_key);
  if (!id) return std::unexpected(std::move(id.error()));
  // An insert that succeeds should return its id, so an empty result is treated as an internal
  // fault and not as absence.
  if (!*id) return std::unexpected(GraphError::internal("database returned an invalid edge ID"));
  return edges::valid_edge_id(**id);
}

}  // namespace vostrek::graph::storage
