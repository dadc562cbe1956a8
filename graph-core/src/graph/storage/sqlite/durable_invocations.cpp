/*
 * Stores and looks up the calls that tie a completion to the child interaction it started. A
 * lookup by key takes two steps: it finds the child's id, then hands over to the by-child lookup,
 * which reads the whole row, parses the snapshot and adds the child's current state. Stored node
 * and action ids go through a checked conversion before they become typed ids, so a bad one ends
 * the lookup with an error. In the lookups that return an optional, absence is an empty value and
 * not an error.
 */
#include "graph/storage/sqlite/durable_invocations.h"

#include <utility>

#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/values.h"
#include "support/json/record.h"

namespace vostrek::graph::storage {

namespace {

// The comparison runs in the select list, so another owner gives a row holding 0 while an unknown
// action gives no row. Moving it into the WHERE clause would merge the two cases that action_owned
// keeps apart.
constexpr std::string_view owned_sql = "SELECT owner_interaction_id=?2 FROM actions WHERE id=?1";

// Fetches the child id alone; for_key passes it to for_child for the rest.
constexpr std::string_view key_sql =
    "SELECT child_interaction_node_id FROM durable_invocations WHERE source_completion_id=?1 AND invocation_key=?2";

// InvocationRow::read looks these columns up by name, so a renamed or dropped column here must be
// changed there too.
constexpr std::string_view child_sql =
    "SELECT id,invocation_key,source_completion_id,source_action_id,parent_node_id,action_snapshot "
    "FROM durable_invocations WHERE child_interaction_node_id=?1";

constexpr std::string_view action_sql =
    "SELECT child_interaction_node_id FROM durable_invocations WHERE source_action_id=?1 ORDER BY id";

// Shared by key_sql and action_sql, so both must select the column under this exact name.
struct ChildRow {
  std::int64_t child_interaction_node_id = 0;

  static std::expected<ChildRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    // The argument is evaluated before finish runs, so the column has been read by the time finish
    // decides between the row and an error.
    return in.finish(ChildRow{.child_interaction_node_id = in.get<std::int64_t>("child_interaction_node_id")});
  }
};

}  // namespace

std::expected<InvocationRow, sqlite::SqliteError> InvocationRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(InvocationRow{.id = in.get<std::int64_t>("id"),
                                 .invocation_key = in.get<std::string>("invocation_key"),
                                 .source_completion_id = in.get<std::int64_t>("source_completion_id"),
                                 .source_action_id = in.get<std::int64_t>("source_action_id"),
                                 .parent_node_id = in.get<std::int64_t>("parent_node_id"),
                                 .action_snapshot = in.get<std::string>("action_snapshot")});
}

GraphResult<NodeId> invocations::node(std::int64_t value) {
  return stored_id<NodeId>(value, "Invalid invocation node");
}

GraphResult<bool> invocations::action_owned(sqlite::Session& session, ActionId action, NodeId interaction) {
  auto owned = fetch_scalar<bool>(session, owned_sql, action.value(), interaction.value());
  if (!owned) return std::unexpected(std::move(owned.error()));
  // The outer result says whether the query ran, the inner optional whether it gave a value. Only
  // past both tests does the double dereference below yield the bool itself.
  if (!*owned) {
    return std::unexpected(GraphError::storage("no rows returned by a query that expected to return at least one row"));
  }
  return **owned;
}

// For example, completion 7 with key "a" finds child 42, and the result is then whatever for_child
// gives for 42. Both queries use the same session.
GraphResult<std::optional<GraphInvocation>> invocations::for_key(sqlite::Session& session, NodeId source_completion,
                                                                 std::string_view invocation_key) {
  auto child = fetch_optional_row<ChildRow>(session, key_sql, source_completion.value(), invocation_key);
  if (!child) return std::unexpected(std::move(child.error()));
  if (!*child) return std::optional<GraphInvocation>{};
  auto id = node((*child)->child_interaction_node_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return for_child(session, *id);
}

GraphResult<std::optional<GraphInvocation>> invocations::for_child(sqlite::Session& session, NodeId child) {
  auto row = fetch_optional_row<InvocationRow>(session, child_sql, child.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<GraphInvocation>{};
  // A reference into the local row, so that its key can be moved into the result at the end
  // without a copy.
  auto& stored = **row;
  auto completion = node(stored.source_completion_id);
  if (!completion) return std::unexpected(std::move(completion.error()));
  auto action = stored_id<ActionId>(stored.source_action_id, "Invalid invocation action");
  if (!action) return std::unexpected(std::move(action.error()));
  auto parent = node(stored.parent_node_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Snapshot text that does not parse is reported as Internal, because it was read from the store
  // and not supplied by the caller of this lookup.
  auto snapshot = json::read_text<nlohmann::json>(stored.action_snapshot);
  if (!snapshot) return std::unexpected(GraphError::internal(snapshot.error().with_path()));
  // Runs only once the row is known to exist and its ids and snapshot are valid. A failure here
  // fails the whole lookup; no invocation is returned without its state.
  auto state = currents::state(session, child);
  if (!state) return std::unexpected(std::move(state.error()));
  // The child id comes from the argument, since the WHERE clause already matched the row on it.
  return std::optional<GraphInvocation>(GraphInvocation{.id = stored.id,
                                                        .invocation_key = std::move(stored.invocation_key),
                                                        .source_completion_id = *completion,
                                                        .source_action_id = *action,
                                                        .parent_node_id = *parent,
                                                        .child_interaction_node_id = child,
                                                        .action_snapshot = std::move(*snapshot),
                                                        .state = std::move(*state)});
}

GraphResult<std::vector<NodeId>> invocations::for_action(sqlite::Session& session, ActionId action) {
  auto rows = fetch_rows<ChildRow>(session, action_sql, action.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Raw integers become NodeIds through the same check as in the single lookups.
  return convert_all(std::move(*rows), [](ChildRow row) { return node(row.child_interaction_node_id); });
}

GraphResult<void> invocations::insert(sqlite::Session& session, const NewInvocation& invocation) {
  // Values bind by position, and the column order here differs from that of child_sql. The
  // snapshot is passed on as text without being parsed, so for_child is where this code first
  // reads it as JSON.
  auto inserted =
      execute(session,
              "INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
              "invocation_key,action_snapshot,child_interaction_node_id) VALUES(?1,?2,?3,?4,?5,?6)",
              invocation.source_completion.value(), invocation.source_action.value(), invocation.parent_node.value(),
              invocation.invocation_key, invocation.action_snapshot, invocation.child_interaction.value());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

GraphResult<bool> invocations::any_for_action(sqlite::Session& session, ActionId action) {
  return fetch_exists(session, "SELECT EXISTS(SELECT 1 FROM durable_invocations WHERE source_action_id=?1)",
                      action.value());
}

// The completion is bound once and tested against both ends of a call. json_each turns the array
// into rows: with "[3,4]", a call whose parent node is 4 matches whatever its completion. An empty
// array matches no parent and leaves the other two tests; text that is not valid JSON makes the
// query fail.
GraphResult<bool> invocations::touch_closure(sqlite::Session& session, NodeId completion,
                                             const std::string& closure_nodes) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM durable_invocations WHERE source_completion_id=?1 OR "
                      "child_interaction_node_id=?1 OR parent_node_id IN (SELECT value FROM json_each(?2)))",
                      completion.value(), closure_nodes);
}

}  // namespace vostrek::graph::storage
