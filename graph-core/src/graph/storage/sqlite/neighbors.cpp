#include "graph/storage/sqlite/neighbors.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

namespace {

// The node columns of nodes::read_columns, taken from the alias `n`.
std::string columns_of(std::string_view alias) {
  return fmt::format(
      "{0}.id,COALESCE((SELECT k.client_key FROM imported_node_client_keys k WHERE k.node_id={0}.id),{0}.client_key) "
      "AS client_key,{0}.leased_action_id,{0}.kind,{0}.icon,{0}.title,{0}.detail,{0}.authored_detail,{0}.artifact,"
      "{0}.state,{0}.owner_interaction_id",
      alias);
}

}  // namespace

GraphResult<std::vector<GraphNode>> nodes::neighbors(sqlite::Session& session, const ReaderScope& reader, NodeId id) {
  // Accepted edges are stored once per pair with the smaller id on the
  // left, so each far node comes at most once. The edge's own scope counts,
  // not its nodes': an edge of another project is never followed.
  static const std::string by_edge = fmt::format(
      "SELECT {} FROM edges e JOIN nodes n ON n.id=CASE WHEN e.left_id=?1 THEN e.right_id ELSE e.left_id END "
      "WHERE e.state='accepted' AND (e.left_id=?1 OR e.right_id=?1) AND n.state='accepted' AND {} ORDER BY n.id",
      columns_of("n"), scope_condition(2, "e"));
  static const std::string by_lease = fmt::format(
      "SELECT {} FROM nodes interaction JOIN actions leased ON leased.id=interaction.leased_action_id "
      "JOIN nodes source ON source.id=leased.source_node_id WHERE interaction.id=?1 AND source.state='accepted' AND {}",
      columns_of("source"), scope_condition(2, "source"));

  auto edge_rows = fetch_rows<NodeRow>(session, by_edge, id.value(), bind_value(reader.project), reader.thread.value());
  if (!edge_rows) return std::unexpected(std::move(edge_rows.error()));
  auto found = convert_nodes(std::move(*edge_rows));
  if (!found) return std::unexpected(std::move(found.error()));

  auto lease_row =
      fetch_optional_row<NodeRow>(session, by_lease, id.value(), bind_value(reader.project), reader.thread.value());
  if (!lease_row) return std::unexpected(std::move(lease_row.error()));
  if (*lease_row) {
    auto source = NodeRecord::try_from(std::move(**lease_row));
    if (!source) return std::unexpected(std::move(source.error()));
    const NodeId source_id = source->node.id;
    const bool listed = std::ranges::any_of(*found, [&](const GraphNode& node) { return node.id == source_id; });
    if (!listed) found->push_back(std::move(source->node));
  }
  std::ranges::stable_sort(*found, {}, [](const GraphNode& node) { return node.id.value(); });
  return std::move(*found);
}

}  // namespace vostrek::graph::storage
