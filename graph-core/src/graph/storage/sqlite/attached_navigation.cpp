#include "graph/storage/sqlite/attached_navigation.h"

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
  auto inserted = execute(session, "INSERT OR IGNORE INTO attached_navigation_actions VALUES(?1,?2,?3)",
                          action.value(), interaction.value(), node.value());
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

}  // namespace vostrek::graph::storage::attached_navigation
