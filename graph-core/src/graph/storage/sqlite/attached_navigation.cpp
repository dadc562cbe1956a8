/*
 * Stores the navigate actions an interaction attaches to nodes, together with staged replacements
 * of node details, and makes both visible in one publishing step. attach and stage_pending collect
 * work under the interaction's id; publish then looks for expansion cycles, places the accepted
 * actions in layers, applies the staged presentations and clears the staging. The other public
 * functions mostly read the same tables, taking an attachment's draft or accepted state from the
 * joined actions row. The functions share no state but the session passed in, and publish does not
 * itself undo earlier writes when a later step fails.
 */
#include "graph/storage/sqlite/attached_navigation.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/model/node.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "support/json/record.h"

namespace vostrek::graph::storage::attached_navigation {

namespace {

// The attachment row holds no state of its own in these queries; joining actions is what tells a
// draft from an accepted attachment.
constexpr std::string_view draft_actions_sql =
    "SELECT m.action_id FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id "
    "WHERE m.interaction_node_id=?1 AND a.state='draft'";

// Columns are looked up by name, so the query must keep the name action_id. The get call runs
// while the argument is built, before finish turns the read into a row or an SqliteError.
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

// Applies the same output and import filters as attached_navigation_sql but puts no condition on
// root.state. The inner join still drops a completion whose root action is missing, and a layer
// with several resolved invokes yields its completion once.
constexpr std::string_view resolved_invoke_sql =
    "SELECT DISTINCT c.interaction_node_id AS completion_id FROM completions c "
    "JOIN nodes owner ON owner.id=c.interaction_node_id "
    "JOIN actions root ON root.id=c.root_action_id "
    "WHERE c.interaction_node_id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM graph_imports gi WHERE gi.thread_id=owner.thread_id) "
    "AND EXISTS (SELECT 1 FROM layer_actions la JOIN invoke_resolution_transitions irt ON irt.action_id=la.action_id "
    "WHERE la.layer_id=root.target_layer_id)";

// Paths start at the interaction's accepted attached expand actions (the
// attached node as origin) and follow accepted navigate expand actions
// leaving the nodes of each reached layer: those the layer already shows,
// and the interaction's accepted attached ones, which the layer will show
// when it is accepted and not imported. A reached layer holding the origin
// of its path closes a cycle.
constexpr std::string_view attached_expand_cycle_sql = R"sql(WITH RECURSIVE walk(origin, layer_id) AS (
  SELECT m.node_id, a.target_layer_id FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id
   WHERE m.interaction_node_id=?1 AND a.state='accepted' AND a.kind='navigate' AND a.relation='expand'
     AND a.target_layer_id IS NOT NULL
  UNION
  SELECT w.origin, a.target_layer_id FROM walk w
   JOIN layer_nodes ln ON ln.layer_id=w.layer_id
   JOIN actions a ON a.source_node_id=ln.node_id
   WHERE a.state='accepted' AND a.kind='navigate' AND a.relation='expand' AND a.target_layer_id IS NOT NULL
     AND (EXISTS(SELECT 1 FROM layer_actions la WHERE la.layer_id=w.layer_id AND la.action_id=a.id)
          OR (EXISTS(SELECT 1 FROM attached_navigation_actions m WHERE m.action_id=a.id AND m.interaction_node_id=?1)
              AND EXISTS(SELECT 1 FROM layers l WHERE l.id=w.layer_id AND l.state='accepted'
                         AND NOT EXISTS(SELECT 1 FROM graph_imports i WHERE i.thread_id=l.thread_id)))))
SELECT EXISTS(SELECT 1 FROM walk w JOIN layer_nodes ln ON ln.layer_id=w.layer_id AND ln.node_id=w.origin))sql";

// Column names must match AttachmentRow::read. There is no ORDER BY, so the order in which several
// actions on one node get their positions is not fixed.
constexpr std::string_view accepted_attachments_sql =
    "SELECT m.action_id,m.node_id FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id "
    "WHERE m.interaction_node_id=?1 AND a.state='accepted'";

// Adds action ?1 to each matching layer that holds node ?2, working out the position per layer. A
// layer whose highest position is 2 gets the action at 3; a layer without actions has a NULL
// maximum, which COALESCE turns into 0. The last NOT EXISTS skips layers that already hold the
// action, so running it again adds no second row.
constexpr std::string_view place_attached_sql =
    "INSERT INTO layer_actions(layer_id,action_id,position) SELECT n.layer_id,?1,COALESCE((SELECT MAX(position)+1 "
    "FROM layer_actions old WHERE old.layer_id=n.layer_id),0) FROM layer_nodes n JOIN layers l ON l.id=n.layer_id "
    "WHERE n.node_id=?2 AND l.state='accepted' AND NOT EXISTS(SELECT 1 FROM graph_imports i WHERE "
    "i.thread_id=l.thread_id) AND NOT EXISTS(SELECT 1 FROM layer_actions old WHERE old.layer_id=n.layer_id AND "
    "old.action_id=?1)";

// One action and the node it leaves from, bound as ?1 and ?2 of place_attached_sql.
struct AttachmentRow {
  std::int64_t action_id = 0;
  std::int64_t node_id = 0;

  static std::expected<AttachmentRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(
        AttachmentRow{.action_id = in.get<std::int64_t>("action_id"), .node_id = in.get<std::int64_t>("node_id")});
  }
};

// The part of a staged row that publishing writes out. Unlike PendingPresentationRow it carries
// the assets and leaves out expected_revision.
struct StagedPresentationRow {
  std::int64_t node_id = 0;
  // Copied as it stands into nodes.authored_detail, without being parsed here.
  std::string package;
  // JSON text that must parse as an array of PreparedDetailAsset.
  std::string assets;

  static std::expected<StagedPresentationRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(StagedPresentationRow{.node_id = in.get<std::int64_t>("node_id"),
                                           .package = in.get<std::string>("package"),
                                           .assets = in.get<std::string>("assets")});
  }
};

// Runs one insert per accepted attachment, each seeing the rows added before it. Two actions on
// the same node therefore get successive positions: in a layer ending at 2 they take 3 and 4.
GraphResult<void> place_attachments(sqlite::Session& session, NodeId interaction) {
  auto rows = fetch_rows<AttachmentRow>(session, accepted_attachments_sql, interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const AttachmentRow& row : *rows) {
    auto placed = execute(session, place_attached_sql, row.action_id, row.node_id);
    if (!placed) return std::unexpected(std::move(placed.error()));
  }
  return {};
}

// Writes each staged presentation to its node: assets first, then the detail text, then the
// revision. It does not read expected_revision, so a comparison with the current revision has to
// come earlier, while the stored revision is still the old one.
GraphResult<void> apply_presentations(sqlite::Session& session, NodeId interaction) {
  auto rows = fetch_rows<StagedPresentationRow>(
      session, "SELECT node_id,package,assets FROM pending_node_presentations WHERE interaction_node_id=?1",
      interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const StagedPresentationRow& row : *rows) {
    // The column is a plain integer; stored_id turns it into a NodeId or an error before any table
    // is written for this row.
    auto node = stored_id<NodeId>(row.node_id, "Invalid presentation node.");
    if (!node) return std::unexpected(std::move(node.error()));
    // Parsing comes before the writes for this node, so malformed asset text ends the call with
    // its old assets and detail untouched. Rows handled earlier in the loop have already been
    // written.
    auto assets = json::read_text<std::vector<PreparedDetailAsset>>(row.assets);
    if (!assets) return std::unexpected(GraphError::internal(assets.error().with_path()));
    if (auto replaced = authored_detail_assets::replace(session, *node, *assets); !replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
    // The state condition limits the new detail text to accepted nodes.
    auto detail = execute(session, "UPDATE nodes SET authored_detail=?1 WHERE id=?2 AND state='accepted'", row.package,
                          row.node_id);
    if (!detail) return std::unexpected(std::move(detail.error()));
    // A node without a row counts as revision 0, as revision() reports it. The first presentation
    // therefore inserts 1 and later ones add one, giving 0, 1, 2.
    auto revised = execute(session,
                           "INSERT INTO node_presentation_revisions VALUES(?1,1) ON CONFLICT(node_id) DO UPDATE SET "
                           "revision=revision+1",
                           row.node_id);
    if (!revised) return std::unexpected(std::move(revised.error()));
  }
  return {};
}

// Runs one of the completion queries for a set of ids. The ids travel as one JSON array in a
// single parameter, so the SQL stays the same for any number of them. The query must name its
// result column completion_id.
GraphResult<std::vector<NodeId>> select_roots(sqlite::Session& connection, std::string_view sql,
                                              const std::vector<NodeId>& completions) {
  // Ids 3 and 7 become "[3,7]". An empty vector gives "[]", for which json_each yields no rows, so
  // the result is empty rather than an error.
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
    // A step has three outcomes: an error, handled above, an empty value at the end of the rows,
    // and a row. The end is the successful way out of the loop.
    if (!*row) return roots;
    auto id = (*row)->get<std::int64_t>("completion_id");
    if (!id) return std::unexpected(storage_error(id.error()));
    // The range check has to precede NodeId::unchecked, so that zero or a negative number from the
    // store does not become a NodeId.
    if (*id <= 0) return std::unexpected(GraphError::internal("invalid completion identity"));
    roots.push_back(NodeId::unchecked(*id));
  }
}

}  // namespace

// Reads the raw integers first and then converts them with stored_id, so a stored value that is no
// valid id comes back as an error instead of an ActionId.
GraphResult<std::vector<ActionId>> draft_actions(sqlite::Session& session, const ReaderScope& scope) {
  auto rows = fetch_rows<AttachedActionRow>(session, draft_actions_sql, scope.interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](AttachedActionRow row) { return stored_id<ActionId>(row.action_id); });
}

// Deletes by interaction alone, so stagings of other interactions for the same nodes stay. publish
// calls it last, because apply_presentations still needs the rows.
GraphResult<void> discard_pending(sqlite::Session& session, const ReaderScope& scope) {
  auto deleted = execute(session, "DELETE FROM pending_node_presentations WHERE interaction_node_id=?1",
                         scope.interaction.value());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// Values are bound by table position: action, interaction, node. On a uniqueness conflict OR
// IGNORE keeps the stored row as it is and does not update it.
GraphResult<void> attach(sqlite::Session& session, ActionId action, NodeId interaction, NodeId node) {
  auto inserted = execute(session, "INSERT OR IGNORE INTO attached_navigation_actions VALUES(?1,?2,?3)", action.value(),
                          interaction.value(), node.value());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// The result of fetch_scalar has two layers: the outer one is a failed query, the inner one a
// missing row, which is the normal case for a node never re-presented.
GraphResult<std::uint64_t> revision(sqlite::Session& session, NodeId node) {
  auto stored = fetch_scalar<std::int64_t>(session, "SELECT revision FROM node_presentation_revisions WHERE node_id=?1",
                                           node.value());
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::uint64_t{0};
  // Must run before the cast: -1 as an unsigned 64-bit value would become 18446744073709551615 and
  // pass for a very high revision.
  if (**stored < 0) return std::unexpected(GraphError::internal("Invalid presentation revision."));
  return static_cast<std::uint64_t>(**stored);
}

// Once the action leaves the draft state this turns false, even though its attachment row remains.
GraphResult<bool> has_draft_addition(sqlite::Session& session, NodeId interaction, NodeId node) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id "
                      "WHERE m.interaction_node_id=?1 AND m.node_id=?2 AND a.state='draft')",
                      interaction.value(), node.value());
}

// Reads by column name, so the SELECT in pending must keep these three names. Values are taken as
// stored, without range checks.
std::expected<PendingPresentationRow, sqlite::SqliteError> PendingPresentationRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(PendingPresentationRow{.node_id = in.get<std::int64_t>("node_id"),
                                          .expected_revision = in.get<std::int64_t>("expected_revision"),
                                          .package = in.get<std::string>("package")});
}

// The assets column is left out here; apply_presentations reads it with its own query when
// publishing.
GraphResult<std::vector<PendingPresentationRow>> pending(sqlite::Session& session, NodeId interaction) {
  return fetch_rows<PendingPresentationRow>(
      session, "SELECT node_id,expected_revision,package FROM pending_node_presentations WHERE interaction_node_id=?1",
      interaction.value());
}

// The pair of interaction and node is the key, so two interactions can each stage the same node.
// On a conflict the revision, package and assets are replaced together, which keeps a new package
// from being paired with old assets or an old expected revision.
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

// DISTINCT matters when a node carries several attachments: accepted actions 4 and 5 on node 9
// return 9 once.
GraphResult<std::vector<NodeId>> accepted_nodes(sqlite::Session& session, NodeId interaction) {
  auto statement = session.query(
      "SELECT DISTINCT m.node_id FROM attached_navigation_actions m JOIN actions a ON a.id=m.action_id "
      "WHERE m.interaction_node_id=?1 AND a.state='accepted'",
      interaction.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto ids = storage_result(statement->collect([](const sqlite::Row& row) { return row.get<std::int64_t>(0); }));
  if (!ids) return std::unexpected(std::move(ids.error()));
  return convert_all(std::move(*ids), [](std::int64_t id) { return stored_id<NodeId>(id); });
}

// The order is fixed: the cycle check precedes the writes so that a refused interaction changes
// nothing here, and the staging is dropped after it has been applied.
GraphResult<void> publish(sqlite::Session& session, const ReaderScope& scope) {
  // Say an attached action leads from node 5 to layer 2, and an action shown there leads to layer
  // 1, which holds node 5. The walk goes from (5,2) to (5,1) and reports a cycle. UNION drops
  // repeated pairs, so the walk also ends when the stored graph already loops.
  auto cycle = fetch_exists(session, attached_expand_cycle_sql, scope.interaction.value());
  if (!cycle) return std::unexpected(std::move(cycle.error()));
  if (*cycle) {
    return std::unexpected(
        GraphError::validation("expand_cycle", "navigate.add",
                               "Attached navigation would create a node-owned expansion cycle. Use reference for "
                               "cyclic context."));
  }
  if (auto placed = place_attachments(session, scope.interaction); !placed) return placed;
  if (auto applied = apply_presentations(session, scope.interaction); !applied) return applied;
  return discard_pending(session, scope);
}

// The completion is bound apart from the node list, so its own accepted attachments count even
// when their nodes lie outside the closure. With "[]" as the list, that is the one condition left.
// Text that is not valid JSON makes json_each fail the query.
GraphResult<bool> closure_has_mutations(sqlite::Session& session, NodeId completion, const std::string& closure_nodes) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM node_presentation_revisions WHERE node_id IN "
                      "(SELECT value FROM json_each(?2))) OR EXISTS(SELECT 1 FROM attached_navigation_actions m "
                      "JOIN actions a ON a.id=m.action_id WHERE (m.interaction_node_id=?1 OR m.node_id IN "
                      "(SELECT value FROM json_each(?2))) AND a.state='accepted')",
                      completion.value(), closure_nodes);
}

// The query also demands an accepted root action, so a completion whose root is still a draft is
// left out of the result.
GraphResult<std::vector<NodeId>> navigation_roots(sqlite::Session& session, const std::vector<NodeId>& completions) {
  return select_roots(session, attached_navigation_sql, completions);
}

GraphResult<std::vector<NodeId>> resolved_invoke_roots(sqlite::Session& session,
                                                       const std::vector<NodeId>& completions) {
  return select_roots(session, resolved_invoke_sql, completions);
}

}  // namespace vostrek::graph::storage::attached_navigation
