/*
 * Reads and writes what the database holds about a completion: its state row, its revision rows
 * and its outbox events. Reads run in two steps: a static `read` copies columns into a raw row
 * struct, then a `*_from_row` conversion checks ranges and builds the model value, so a bad number
 * surfaces as an internal error instead of a wrong id. Writes go the other way, turning unsigned
 * revisions into signed ones before binding. A transition is spread over append_revision,
 * move_head and append_projection; these functions open no transaction, so keeping the three
 * writes together is up to the caller.
 */
#include "graph/storage/sqlite/currents.h"

#include <limits>

#include <fmt/format.h>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

namespace {

// For a number that came out of the database, hence an internal error; as_i64 reports a number
// handed in by a caller as a validation error instead.
GraphError invalid(std::string_view name) {
  return GraphError::internal(fmt::format("database returned invalid {}", name));
}

// NULL is a legitimate answer and stays an empty optional, while 0 or a negative id is an error,
// so a corrupt layer is not mistaken for an absent one. The test has to come before `unchecked`.
GraphResult<std::optional<LayerId>> layer(const std::optional<std::int64_t>& value) {
  if (!value) return std::optional<LayerId>{};
  if (*value <= 0) return std::unexpected(GraphError::internal("database returned invalid layer ID"));
  return std::optional<LayerId>(LayerId::unchecked(*value));
}

// Unlike layer(), there is no absent case: a completion id must be 1 or more.
GraphResult<NodeId> node(std::int64_t value) {
  if (value <= 0) return std::unexpected(GraphError::internal("database returned invalid node ID"));
  return NodeId::unchecked(value);
}

// Has no WHERE, so state() and states_for() can append their own. StateRow::read looks the columns
// up by name, so a renamed column has to change in both places.
constexpr std::string_view state_columns =
    "SELECT interaction_node_id,lifecycle,head_revision,current_layer_id,final_layer_id,safe_reason,"
    "temporal_config_version,temporal_schema_read,temporal_root_current_write,temporal_projection_ui,"
    "temporal_invoke_resolution,temporal_provider_recursion FROM completion_states";

// Ends inside the JOIN's ON condition, so callers may append a further JOIN or a WHERE. Revision
// rows hold no final layer, so it is derived: a succeeded revision with current layer 12 gives
// final layer 12, one in another lifecycle gives NULL. The inner join drops an outbox event that
// has no matching revision row.
constexpr std::string_view projection_columns =
    "SELECT o.sequence,o.interaction_node_id,o.revision,r.base_revision,r.lifecycle,r.current_layer_id,"
    "CASE WHEN r.lifecycle='succeeded' THEN r.current_layer_id ELSE NULL END AS final_layer_id,r.safe_reason "
    "FROM graph_projection_outbox o JOIN current_revisions r ON r.interaction_node_id=o.interaction_node_id AND "
    "r.revision=o.revision";

// Numbered parameters without gaps: first 2 and count 3 give "?2,?3,?4". A count of 0 gives an
// empty string, and SQLite accepts the resulting "IN ()" as a list that matches nothing.
std::string placeholders(int first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}?{}", i == 0 ? "" : ",", first + static_cast<int>(i));
  return out;
}

// Binds `leading` values and then one parameter per id, and reads all rows.
template <class Row>
GraphResult<std::vector<Row>> rows_with_ids(sqlite::Session& session, const std::string& sql,
                                            const std::vector<std::int64_t>& leading, const std::vector<NodeId>& ids,
                                            std::optional<std::int64_t> trailing) {
  // The ids are not split into batches, so SQLite's limit on bound parameters also limits the
  // length of the list; a longer one comes back as a storage error.
  auto statement = session.prepare(sql);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  // SQLite counts parameters from 1, and the increment happens before each bind. Positions
  // therefore follow bind order, and the SQL must number its parameters the same way: leading
  // values, then ids, then the trailing value.
  int index = 0;
  auto bind = [&](std::int64_t value) -> GraphResult<void> { return storage_result(statement->bind(++index, value)); };
  for (auto value : leading)
    if (auto bound = bind(value); !bound) return std::unexpected(std::move(bound.error()));
  for (auto id : ids)
    if (auto bound = bind(id.value()); !bound) return std::unexpected(std::move(bound.error()));
  // An absent trailing value binds nothing, so SQL used without one must not refer to a parameter
  // after the ids.
  if (trailing)
    if (auto bound = bind(*trailing); !bound) return std::unexpected(std::move(bound.error()));
  // Rows keep the order of the query. At this point they are still raw; range checks are left to
  // the caller's conversion.
  return storage_result(statement->collect([](const sqlite::Row& row) { return Row::read(row); }));
}

}  // namespace

// SQLite integers are signed 64-bit. Without the check, 2^63 would be cast to a negative number,
// and comparisons such as `sequence>?1` or `head_revision=?7` would silently work on the wrong
// value.
GraphResult<std::int64_t> currents::as_i64(std::uint64_t value, std::string_view name) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(GraphError::validation("invalid_revision", name, fmt::format("{} is too large", name)));
  }
  return static_cast<std::int64_t>(value);
}

// A plain cast would turn a stored -1 into 18446744073709551615, which would pass for a very high
// revision or sequence.
GraphResult<std::uint64_t> currents::as_u64(std::int64_t value, std::string_view name) {
  if (value < 0) return std::unexpected(invalid(name));
  return static_cast<std::uint64_t>(value);
}

// The get calls build the argument of `finish`, so they have all run before it is entered, and
// `finish` is the one place where the read becomes either a row or an SqliteError. Ids and
// revisions stay signed and unchecked until state_from_row.
std::expected<StateRow, sqlite::SqliteError> StateRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(StateRow{
      .interaction_node_id = in.get<std::int64_t>("interaction_node_id"),
      .lifecycle = in.get<std::string>("lifecycle"),
      .head_revision = in.get<std::int64_t>("head_revision"),
      .current_layer_id = in.get<std::optional<std::int64_t>>("current_layer_id"),
      .final_layer_id = in.get<std::optional<std::int64_t>>("final_layer_id"),
      .safe_reason = in.get<std::optional<std::string>>("safe_reason"),
      .temporal_config_version = in.get<std::int64_t>("temporal_config_version"),
      .temporal_schema_read = in.get<bool>("temporal_schema_read"),
      .temporal_root_current_write = in.get<bool>("temporal_root_current_write"),
      .temporal_projection_ui = in.get<bool>("temporal_projection_ui"),
      .temporal_invoke_resolution = in.get<bool>("temporal_invoke_resolution"),
      .temporal_provider_recursion = in.get<bool>("temporal_provider_recursion"),
  });
}

// `sequence` comes from the joined outbox row, the other columns from the revision. There is no
// final layer to read; receipt_from_row derives it.
std::expected<ReceiptRow, sqlite::SqliteError> ReceiptRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(ReceiptRow{
      .interaction_node_id = in.get<std::int64_t>("interaction_node_id"),
      .revision = in.get<std::int64_t>("revision"),
      .lifecycle = in.get<std::string>("lifecycle"),
      .current_layer_id = in.get<std::optional<std::int64_t>>("current_layer_id"),
      .operation_key = in.get<std::string>("operation_key"),
      .request_digest = in.get<std::string>("request_digest"),
      .snapshot_digest = in.get<std::string>("snapshot_digest"),
      .sequence = in.get<std::int64_t>("sequence"),
  });
}

// `final_layer_id` is the alias of the CASE expression in projection_columns, not a stored column.
// `base_revision` may be NULL here, though append_revision writes a number each time.
std::expected<ProjectionRow, sqlite::SqliteError> ProjectionRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(ProjectionRow{
      .sequence = in.get<std::int64_t>("sequence"),
      .interaction_node_id = in.get<std::int64_t>("interaction_node_id"),
      .revision = in.get<std::int64_t>("revision"),
      .base_revision = in.get<std::optional<std::int64_t>>("base_revision"),
      .lifecycle = in.get<std::string>("lifecycle"),
      .current_layer_id = in.get<std::optional<std::int64_t>>("current_layer_id"),
      .final_layer_id = in.get<std::optional<std::int64_t>>("final_layer_id"),
      .safe_reason = in.get<std::optional<std::string>>("safe_reason"),
  });
}

// The current layer is not optional because the query keeps only rows where it is not NULL.
std::expected<PublishedCurrentRow, sqlite::SqliteError> PublishedCurrentRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(PublishedCurrentRow{.interaction_node_id = in.get<std::int64_t>("interaction_node_id"),
                                       .current_layer_id = in.get<std::int64_t>("current_layer_id")});
}

// Stops at the first bad field, so one corrupt column makes the whole state unreadable instead of
// yielding a partial one. Takes the row by value so that the reason text can be moved out of it.
GraphResult<CompletionState> currents::state_from_row(StateRow row) {
  auto completion = node(row.interaction_node_id);
  if (!completion) return std::unexpected(std::move(completion.error()));
  auto lifecycle = parse_completion_lifecycle(row.lifecycle);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  auto head = as_u64(row.head_revision, "completion revision");
  if (!head) return std::unexpected(std::move(head.error()));
  auto current = layer(row.current_layer_id);
  if (!current) return std::unexpected(std::move(current.error()));
  auto final_layer = layer(row.final_layer_id);
  if (!final_layer) return std::unexpected(std::move(final_layer.error()));
  // The column is read as 64 bits but the model keeps 32. Unchecked, a stored 4294967296 would be
  // narrowed to 0 and look like a valid version.
  if (row.temporal_config_version < 0 || row.temporal_config_version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(GraphError::internal("database returned invalid temporal config version"));
  }
  return CompletionState{.completion_id = *completion,
                         .lifecycle = *lifecycle,
                         .head_revision = *head,
                         .current_layer_id = *current,
                         .final_layer_id = *final_layer,
                         .safe_reason = std::move(row.safe_reason),
                         .temporal_features = TemporalFeatureConfig{
                             .config_version = static_cast<std::uint32_t>(row.temporal_config_version),
                             .schema_read = row.temporal_schema_read,
                             .root_current_write = row.temporal_root_current_write,
                             .projection_ui = row.temporal_projection_ui,
                             .invoke_resolution = row.temporal_invoke_resolution,
                             .provider_recursion = row.temporal_provider_recursion,
                         }};
}

// The final layer follows from the lifecycle: succeeded on layer 7 gives current 7 and final 7,
// active on layer 7 gives current 7 and no final layer. A succeeded revision without a current
// layer has no final layer either. This matches the CASE expression in projection_columns, and the
// two must change together.
GraphResult<CurrentTransitionReceipt> currents::receipt_from_row(ReceiptRow row) {
  auto lifecycle = parse_completion_lifecycle(row.lifecycle);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  auto current = layer(row.current_layer_id);
  if (!current) return std::unexpected(std::move(current.error()));
  auto completion = node(row.interaction_node_id);
  if (!completion) return std::unexpected(std::move(completion.error()));
  auto revision = as_u64(row.revision, "completion revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto sequence = as_u64(row.sequence, "projection sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // Revision rows keep no final layer: a succeeded revision ends on its current.
  std::optional<LayerId> final_layer = *lifecycle == CompletionLifecycle::succeeded ? *current : std::nullopt;
  return CurrentTransitionReceipt{.completion_id = *completion,
                                  .revision = *revision,
                                  .lifecycle = *lifecycle,
                                  .current_layer_id = *current,
                                  .final_layer_id = final_layer,
                                  .operation_key = std::move(row.operation_key),
                                  .request_digest = std::move(row.request_digest),
                                  .snapshot_digest = std::move(row.snapshot_digest),
                                  .projection_sequence = *sequence};
}

// Here the final layer is already computed by the query and only needs its range check, unlike in
// receipt_from_row.
GraphResult<CurrentProjectionEvent> currents::projection_from_row(ProjectionRow row) {
  auto sequence = as_u64(row.sequence, "projection sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  auto completion = node(row.interaction_node_id);
  if (!completion) return std::unexpected(std::move(completion.error()));
  auto revision = as_u64(row.revision, "completion revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  // Stays empty when the base is NULL, which keeps "no previous revision" apart from a previous
  // revision of 0.
  std::optional<std::uint64_t> previous;
  if (row.base_revision) {
    auto base = as_u64(*row.base_revision, "previous completion revision");
    if (!base) return std::unexpected(std::move(base.error()));
    previous = *base;
  }
  auto lifecycle = parse_completion_lifecycle(row.lifecycle);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  auto current = layer(row.current_layer_id);
  if (!current) return std::unexpected(std::move(current.error()));
  auto final_layer = layer(row.final_layer_id);
  if (!final_layer) return std::unexpected(std::move(final_layer.error()));
  return CurrentProjectionEvent{.sequence = *sequence,
                                .completion_id = *completion,
                                .revision = *revision,
                                .previous_revision = previous,
                                .lifecycle = *lifecycle,
                                .current_layer_id = *current,
                                .final_layer_id = *final_layer,
                                .safe_reason = std::move(row.safe_reason)};
}

// The order of the rows is kept, since it carries the ordering the query set up. The error texts
// differ from those of node() and layer(), so replacing the checks with these helpers would change
// what callers see.
GraphResult<std::vector<PublishedCurrent>> currents::published_currents(std::vector<PublishedCurrentRow> rows) {
  return convert_all(std::move(rows), [](PublishedCurrentRow row) -> GraphResult<PublishedCurrent> {
    if (row.interaction_node_id <= 0) {
      return std::unexpected(GraphError::internal("database returned an invalid completion interaction"));
    }
    if (row.current_layer_id <= 0) {
      return std::unexpected(GraphError::internal("database returned an invalid completion current layer"));
    }
    return PublishedCurrent{NodeId::unchecked(row.interaction_node_id), LayerId::unchecked(row.current_layer_id)};
  });
}

namespace {

// ?1 the converted action (nullable), ?2 the nodes as one JSON array; with
// neither, every completion with a current layer.
constexpr std::string_view published_currents_selected_sql = R"sql(WITH RECURSIVE affected(layer_id) AS (
  SELECT la.layer_id FROM layer_actions la WHERE la.action_id=?1
  UNION
  SELECT ln.layer_id FROM layer_nodes ln WHERE ln.node_id IN (SELECT value FROM json_each(?2))
  UNION
  SELECT la.layer_id FROM affected f
   JOIN actions a ON a.target_layer_id=f.layer_id
   JOIN layer_actions la ON la.action_id=a.id
   WHERE a.state='accepted' AND a.kind='navigate')
SELECT state.interaction_node_id,state.current_layer_id FROM completion_states state
 JOIN nodes n ON n.id=state.interaction_node_id
 WHERE state.current_layer_id IS NOT NULL
   AND ((?1 IS NULL AND json_array_length(?2)=0) OR state.current_layer_id IN (SELECT layer_id FROM affected))
 ORDER BY CASE WHEN n.project_id IS NULL THEN 1 ELSE 0 END,n.project_id,n.thread_id,state.interaction_node_id)sql";

}  // namespace

// The query starts from the layers that hold the action or a node and walks accepted navigate
// actions backwards. If the action lies in layer 10 and layer 20 has an accepted navigate action
// to 10, then 20 is affected too, and a completion whose current layer is 20 is returned. UNION
// drops layers already found, which is what ends the walk when layers navigate in a circle.
GraphResult<std::vector<PublishedCurrent>> currents::published_currents_for_changes(sqlite::Session& session,
                                                                                    std::optional<ActionId> converted,
                                                                                    const std::vector<NodeId>& nodes) {
  // Passing the ids as one JSON text keeps the SQL constant and the parameter count at two,
  // however many nodes there are. Ids 4 and 9 become "[4,9]". No ids must become "[]", because the
  // query tests for a JSON array of length 0.
  std::string node_list = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) node_list += ',';
    node_list += std::to_string(nodes[i].value());
  }
  node_list += ']';
  // With no action, ?1 is bound as NULL. `la.action_id=?1` is then true for no row, so only the
  // nodes contribute starting layers.
  auto rows =
      fetch_rows<PublishedCurrentRow>(session, published_currents_selected_sql, bind_value(converted), node_list);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return currents::published_currents(std::move(*rows));
}

// A NULL action together with an empty array satisfies the query's first alternative, so the
// filter on affected layers no longer applies. Sharing the SQL also guarantees the same ordering
// as the selective form.
GraphResult<std::vector<PublishedCurrent>> currents::published_currents(sqlite::Session& session) {
  auto rows = fetch_rows<PublishedCurrentRow>(session, published_currents_selected_sql,
                                              bind_value(std::optional<ActionId>{}), std::string_view("[]"));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return currents::published_currents(std::move(*rows));
}

// The outer result carries a database failure and the inner optional a missing row; only the
// latter becomes NotFound. The SQL text is static because it does not vary, so it is formatted
// once, on the first call.
GraphResult<CompletionState> currents::state(sqlite::Session& session, NodeId completion) {
  static const std::string sql = fmt::format("{} WHERE interaction_node_id=?1", state_columns);
  auto row = fetch_optional_row<StateRow>(session, sql, completion.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(GraphError::not_found(fmt::format("completion {}", completion.value())));
  return currents::state_from_row(std::move(**row));
}

// An unknown operation key is an empty optional, not an error, so a caller can tell an operation
// not yet recorded from one already done. The inner join needs both the revision and its outbox
// event: a revision written without append_projection yields no receipt. The request digest is
// returned but not compared here.
GraphResult<std::optional<CurrentTransitionReceipt>> currents::receipt(sqlite::Session& session, NodeId completion,
                                                                       std::string_view operation_key) {
  auto row = fetch_optional_row<ReceiptRow>(
      session,
      "SELECT r.interaction_node_id,r.revision,r.lifecycle,r.current_layer_id,r.operation_key,r.request_digest,"
      "r.snapshot_digest,o.sequence FROM current_revisions r JOIN graph_projection_outbox o ON "
      "o.interaction_node_id=r.interaction_node_id AND o.revision=r.revision WHERE r.interaction_node_id=?1 AND "
      "r.operation_key=?2",
      completion.value(), operation_key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<CurrentTransitionReceipt>{};
  auto receipt = currents::receipt_from_row(std::move(**row));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return std::optional<CurrentTransitionReceipt>(std::move(*receipt));
}

GraphResult<std::vector<CompletionState>> currents::states_for(sqlite::Session& session,
                                                               const std::vector<NodeId>& completions) {
  // Built on each call because the number of placeholders varies. A repeated id still gives one
  // state, since IN only tests membership, and the result follows completion id rather than the
  // order of the argument. An empty list gives an empty result.
  std::string sql = fmt::format("{} WHERE interaction_node_id IN ({}) ORDER BY interaction_node_id", state_columns,
                                placeholders(1, completions.size()));
  auto rows = rows_with_ids<StateRow>(session, sql, {}, completions, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](StateRow row) { return currents::state_from_row(std::move(row)); });
}

// The cursor is exclusive, so a caller continues by passing the last sequence it received. With
// events 11, 12 and 14 available, cursor 10 and limit 2 give 11 and 12, and cursor 12 then gives
// 14. The limit is bound as given, and SQLite treats a negative LIMIT as no limit.
GraphResult<std::vector<CurrentProjectionEvent>> currents::projections_after(sqlite::Session& session,
                                                                             std::uint64_t cursor, std::int64_t limit) {
  auto after = currents::as_i64(cursor, "projection cursor");
  if (!after) return std::unexpected(std::move(after.error()));
  // The extra JOIN filters on the flag as the state row holds it now, not as it was when the event
  // was written. Events of completions with the flag off are skipped, so gaps in the returned
  // sequences are normal.
  static const std::string sql = fmt::format(
      "{} JOIN completion_states s ON s.interaction_node_id=o.interaction_node_id AND s.temporal_projection_ui=1 "
      "WHERE o.sequence>?1 ORDER BY o.sequence LIMIT ?2",
      projection_columns);
  auto rows = fetch_rows<ProjectionRow>(session, sql, *after, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](ProjectionRow row) { return currents::projection_from_row(std::move(row)); });
}

// Selects by the given completions alone and does not look at their projection flag, unlike
// projections_after.
GraphResult<std::vector<CurrentProjectionEvent>> currents::projections_after_for(sqlite::Session& session,
                                                                                 std::uint64_t cursor,
                                                                                 const std::vector<NodeId>& completions,
                                                                                 std::int64_t limit) {
  auto after = currents::as_i64(cursor, "projection cursor");
  if (!after) return std::unexpected(std::move(after.error()));
  // Parameter numbers must match the bind order of rows_with_ids. With three completions, the
  // cursor is ?1, the ids are ?2 to ?4 and the limit is ?5; with none, the limit is ?2 and the
  // empty IN list matches no event.
  std::string sql =
      fmt::format("{} WHERE o.sequence>?1 AND o.interaction_node_id IN ({}) ORDER BY o.sequence LIMIT ?{}",
                  projection_columns, placeholders(2, completions.size()), 2 + static_cast<int>(completions.size()));
  auto rows = rows_with_ids<ProjectionRow>(session, sql, {*after}, completions, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](ProjectionRow row) { return currents::projection_from_row(std::move(row)); });
}

namespace {
// The reverse of layer(): an absent layer is written as NULL, never as 0, which layer() would
// reject when reading it back.
std::optional<std::int64_t> layer_value(const std::optional<LayerId>& layer) {
  if (!layer) return std::nullopt;
  return layer->value();
}
}  // namespace

// Only adds the history row; the completion's state still shows the old head until move_head
// succeeds. Both revisions are converted before the insert, so a number that is too large writes
// nothing.
GraphResult<void> currents::append_revision(sqlite::Session& session, const RevisionInsert& revision) {
  auto number = currents::as_i64(revision.revision, "revision");
  if (!number) return std::unexpected(std::move(number.error()));
  auto base = currents::as_i64(revision.base_revision, "base revision");
  if (!base) return std::unexpected(std::move(base.error()));
  auto inserted = session.execute(
      "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,current_layer_id,"
      "lifecycle,operation_key,request_digest,snapshot_digest,safe_reason) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      revision.completion.value(), *number, revision.transition, *base, layer_value(revision.current_layer),
      to_string(revision.lifecycle), revision.operation_key, revision.request_digest, revision.snapshot_digest,
      revision.safe_reason);
  if (!inserted) return std::unexpected(storage_error(inserted.error()));
  return {};
}

// An optimistic update. With the head at 4, a move to 5 that expects 4 changes the row and returns
// true; a second move that also expects 4 now finds 5, changes nothing and returns false. False is
// not an error, so the caller has to check it. The new revision is not compared with the expected
// one here.
GraphResult<bool> currents::move_head(sqlite::Session& session, const HeadMove& move) {
  auto number = currents::as_i64(move.revision, "revision");
  if (!number) return std::unexpected(std::move(number.error()));
  auto expected = currents::as_i64(move.expected_revision, "expected revision");
  if (!expected) return std::unexpected(std::move(expected.error()));
  // Requiring 'active' means that a completion moved to another lifecycle cannot be moved again
  // through this statement. All five columns are overwritten, so an absent layer or reason clears
  // what was stored rather than keeping it.
  auto changed = session.execute(
      "UPDATE completion_states SET lifecycle=?1,head_revision=?2,current_layer_id=?3,final_layer_id=?4,"
      "safe_reason=?5 WHERE interaction_node_id=?6 AND lifecycle='active' AND head_revision=?7",
      to_string(move.lifecycle), *number, layer_value(move.current_layer), layer_value(move.final_layer),
      move.safe_reason, move.completion.value(), *expected);
  if (!changed) return std::unexpected(storage_error(changed.error()));
  return *changed == 1;
}

// Makes a revision visible to receipt(), projections_after() and projections_after_for(), which
// all join the outbox to current_revisions on completion and revision. The revision must therefore
// be the one given to append_revision.
GraphResult<std::uint64_t> currents::append_projection(sqlite::Session& session, NodeId completion,
                                                       std::uint64_t revision, std::string_view event_kind) {
  auto number = currents::as_i64(revision, "revision");
  if (!number) return std::unexpected(std::move(number.error()));
  auto inserted =
      session.execute("INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES (?1,?2,?3)",
                      completion.value(), *number, event_kind);
  if (!inserted) return std::unexpected(storage_error(inserted.error()));
  // The row id belongs to the latest insert on this session, so it must be read before anything
  // else is inserted there. It is the same number that readers later pass back as their cursor.
  return currents::as_u64(session.last_insert_rowid(), "projection sequence");
}

}  // namespace vostrek::graph::storage
