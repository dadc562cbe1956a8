#include "graph/completion/roots.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "graph/database.h"
#include "graph/storage/sqlite/errors.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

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
  if (!statement) return std::unexpected(storage::storage_error(statement.error()));
  std::vector<NodeId> roots;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage::storage_error(row.error()));
    if (!*row) return roots;
    auto id = (*row)->get<std::int64_t>("completion_id");
    if (!id) return std::unexpected(storage::storage_error(id.error()));
    if (*id <= 0) return std::unexpected(GraphError::internal("invalid completion identity"));
    roots.push_back(NodeId::unchecked(*id));
  }
}

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> roots_on(storage::SqliteGraphStore store,
                                                                  std::string_view sql,
                                                                  std::vector<NodeId> completions) {
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await async::blocking(store.blocking(),
                                     [&] { return select_roots(*connection, sql, completions); });
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> attached_navigation_roots(const GraphDatabase& database,
                                                                                   std::vector<NodeId> completions) {
  return roots_on(database.store(), attached_navigation_sql, std::move(completions));
}

boost::asio::awaitable<GraphResult<std::vector<NodeId>>> resolved_invoke_roots(const GraphDatabase& database,
                                                                               std::vector<NodeId> completions) {
  return roots_on(database.store(), resolved_invoke_sql, std::move(completions));
}

}  // namespace vostrek::graph
