#include "graph/storage/sqlite/attached_navigation.h"

#include <string>
#include <string_view>
#include <utility>

namespace vostrek::graph::storage::attached_navigation {

namespace {

constexpr std::string_view draft_actions_sql =
    "SELECT m.action_id FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id "
    "WHERE m.interaction_node_id=?1 AND a.state='draft'";

struct AttachedActionRow {
  std::int64_t action_id = 0;

  static std::expected<AttachedActionRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(AttachedActionRow{.action_id = in.get<std::int64_t>("action_id")});
  }
};

// Completions with an output whose thread is not an imported conversation;
// ?1 is the requested ids as one JSON array.
constexpr std::string_view attached_navigation_sql =
    "SELECT DISTINCT c.interaction_node_id AS completion_id FROM completions c "
    "JOIN nodes owner ON owner.id=c.interaction_node_id "
    "JOIN actions root ON root.id=c.root_action_id "
    "WHERE c.interaction_node_id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM graph_imports gi WHERE gi.thread_id=owner.thread_id) "
    "AND root.state='accepted' "
    "AND (EXISTS (SELECT 1 FROM layer_nodes ln JOIN node_presentation_revisions npr ON npr.node_id=ln.node_id "
    "WHERE ln.layer_id=root.target_layer_id) "
    "OR EXISTS (SELECT 1 FROM layer_actions la JOIN attached_navigation_actions ana ON ana.action_id=la.action_id "
    "JOIN actions a ON a.id=la.action_id WHERE la.layer_id=root.target_layer_id AND a.state='accepted'))";

constexpr std::string_view resolved_invoke_sql =
    "SELECT DISTINCT c.interaction_node_id AS completion_id FROM completions c "
    "JOIN nodes owner ON owner.id=c.interaction_node_id "
    "JOIN actions root ON root.id=c.root_action_id "
    "WHERE c.interaction_node_id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM graph_imports gi WHERE gi.thread_id=owner.thread_id) "
    "AND EXISTS (SELECT 1 FROM layer_actions la JOIN invoke_resolution_transitions irt ON irt.action_id=la.action_id "
    "WHERE la.layer_id=root.target_layer_id)";

GraphResult<std::vector<NodeId>> select_roots(sqlite::Session& connection, std::string_view sql,
                                              const std::vector<NodeId>& completions) {
  std::string requested = "[";
  for (std::size_t i = 0; i < completions.size(); ++i) {
    if (i > 0) requested += ',';
    requested += std::to_string(completions[i].value());
  }
  requested += ']';
  auto statement = connection.query(sql, requested);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  std::vector<NodeId> roots;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(row.error()));
    if (!*row) return roots;
    auto id = (*row)->get<std::int64_t>("completion_id");
    if (!id) return std::unexpected(storage_error(id.error()));
    if (*id <= 0) return std::unexpected(GraphError::internal("invalid completion identity"));
    roots.push_back(NodeId::unchecked(*id));
  }
}

}  // namespace

GraphResult<std::vector<ActionId>> draft_actions(sqlite::Session& session, const ReaderScope& scope) {
  auto rows = fetch_rows<AttachedActionRow>(session, draft_actions_sql, scope.interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](AttachedActionRow row) { return stored_id<ActionId>(row.action_id); });
}

GraphResult<void> discard_pending(sqlite::Session& session, const ReaderScope& scope) {
  auto deleted = execute(session, "DELETE FROM pending_node_presentations WHERE interaction_node_id=?1",
                         scope.interaction.value());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

GraphResult<void> attach(sqlite::Session& session, ActionId action, NodeId interaction, NodeId node) {
  auto inserted = execute(session, "INSERT OR IGNORE INTO attached_navigation_actions VALUES(?1,?2,?3)", action.value(),
                          interaction.value(), node.value());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

GraphResult<std::uint64_t> revision(sqlite::Session& session, NodeId node) {
  auto stored = fetch_scalar<std::int64_t>(session, "SELECT revision FROM node_presentation_revisions WHERE node_id=?1",
                                           node.value());
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::uint64_t{0};
  if (**stored < 0) return std::unexpected(GraphError::internal("Invalid presentation revision."));
  return static_cast<std::uint64_t>(**stored);
}

GraphResult<bool> has_draft_addition(sqlite::Session& session, NodeId interaction, NodeId node) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id "
                      "WHERE m.interaction_node_id=?1 AND m.node_id=?2 AND a.state='draft')",
                      interaction.value(), node.value());
}

std::expected<PendingPresentationRow, sqlite::SqliteError> PendingPresentationRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(PendingPresentationRow{.node_id = in.get<std::int64_t>("node_id"),
                                          .expected_revision = in.get<std::int64_t>("expected_revision"),
                                          .package = in.get<std::string>("package")});
}

GraphResult<std::vector<PendingPresentationRow>> pending(sqlite::Session& session, NodeId interaction) {
  return fetch_rows<PendingPresentationRow>(
      session, "SELECT node_id,expected_revision,package FROM pending_node_presentations WHERE interaction_node_id=?1",
      interaction.value());
}

GraphResult<void> stage_pending(sqlite::Session& session, NodeId interaction, NodeId node,
                                std::int64_t expected_revision, std::string_view package, std::string_view assets) {
  auto staged = execute(session,
                        "INSERT INTO pending_node_presentations VALUES(?1,?2,?3,?4,?5) "
                        "ON CONFLICT(interaction_node_id,node_id) DO UPDATE SET "
                        "expected_revision=excluded.expected_revision,package=excluded.package,assets=excluded.assets",
                        interaction.value(), node.value(), expected_revision, package, assets);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return {};
}

GraphResult<bool> closure_has_mutations(sqlite::Session& session, NodeId completion, const std::string& closure_nodes) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM node_presentation_revisions WHERE node_id IN "
                      "(SELECT value FROM json_each(?2))) OR EXISTS(SELECT 1 FROM attached_navigation_actions m "
                      "JOIN actions a ON a.id=m.action_id WHERE (m.interaction_node_id=?1 OR m.node_id IN "
                      "(SELECT value FROM json_each(?2))) AND a.state='accepted')",
                      completion.value(), closure_nodes);
}

GraphResult<std::vector<NodeId>> navigation_roots(sqlite::Session& session, const std::vector<NodeId>& completions) {
  return select_roots(session, attached_navigation_sql, completions);
}

GraphResult<std::vector<NodeId>> resolved_invoke_roots(sqlite::Session& session,
                                                       const std::vector<NodeId>& completions) {
  return select_roots(session, resolved_invoke_sql, completions);
}

}  // namespace vostrek::graph::storage::attached_navigation
