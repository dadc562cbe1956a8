/*
 * Answers three read-only questions about stored invocations, each with a single SQL statement on
 * the caller's session. Lists of ids come in as JSON text and are unpacked by json_each inside
 * SQLite, so the statement text stays the same for a list of any length.
 */
#include "graph/storage/sqlite/invocation_tree.h"

#include <string_view>
#include <utility>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::invocation_tree {

namespace {

// Given [10], where invocation 1 of node 10 started child 20 and invocation 2 was made by 20,
// roots grows to 10 and 20 and the result is 1, 2. UNION drops ids already seen, so the recursion
// ends even on a loop.
constexpr std::string_view reached_sql =
    "WITH RECURSIVE roots(id) AS (SELECT value FROM json_each(?1) UNION SELECT d.child_interaction_node_id FROM "
    "durable_invocations d JOIN roots r ON d.source_completion_id=r.id) SELECT DISTINCT d.id FROM "
    "durable_invocations d WHERE d.source_completion_id IN (SELECT id FROM roots) ORDER BY d.id";

constexpr std::string_view child_sql = "SELECT child_interaction_node_id FROM durable_invocations WHERE id=?1";

// EXISTS yields an action once however many invocations it has; a join would repeat it.
constexpr std::string_view exhausted_sql =
    "SELECT a.id,a.source_node_id FROM actions a WHERE a.source_node_id IN (SELECT value FROM json_each(?1))\n"
    "         AND a.kind='invoke' AND a.state='accepted' AND a.reusable=0\n"
    "         AND EXISTS(SELECT 1 FROM durable_invocations d WHERE d.source_action_id=a.id) ORDER BY a.id";

struct IdRow {
  std::int64_t id = 0;

  static std::expected<IdRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(IdRow{.id = in.get<std::int64_t>("id")});
  }
};

struct ExhaustedRow {
  std::int64_t id = 0;
  std::int64_t source_node_id = 0;

  static std::expected<ExhaustedRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(
        ExhaustedRow{.id = in.get<std::int64_t>("id"), .source_node_id = in.get<std::int64_t>("source_node_id")});
  }
};

}  // namespace

// The ids are returned as plain integers, without the check that exhausted applies to its own.
GraphResult<std::vector<std::int64_t>> reached_from(sqlite::Session& session, const std::string& interactions) {
  auto rows = fetch_rows<IdRow>(session, reached_sql, interactions);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::int64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row.id);
  return out;
}

GraphResult<std::optional<std::int64_t>> child(sqlite::Session& session, std::int64_t invocation) {
  return fetch_scalar<std::int64_t>(session, child_sql, invocation);
}

GraphResult<std::vector<ExhaustedInvocationAction>> exhausted(sqlite::Session& session, const std::string& nodes) {
  auto rows = fetch_rows<ExhaustedRow>(session, exhausted_sql, nodes);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](ExhaustedRow row) -> GraphResult<ExhaustedInvocationAction> {
    // Each id has its own message, so an error tells which of the two columns held the bad value.
    auto action = stored_id<ActionId>(row.id, "Invalid Invoke identity");
    if (!action) return std::unexpected(std::move(action.error()));
    auto source = stored_id<NodeId>(row.source_node_id, "Invalid Invoke source identity");
    if (!source) return std::unexpected(std::move(source.error()));
    return ExhaustedInvocationAction{.action_id = *action, .source_node_id = *source};
  });
}

}  // namespace vostrek::graph::storage::invocation_tree
