/*
 * Read-only lookups that lead from an imported thread and its client keys to stored row ids. The
 * ids chain together: an interaction node narrows the search for a source node, and a source node
 * selects its invoke actions. The text reads return stored JSON unparsed. A missing row is an
 * empty result, while an error means that the query or the reading of a row failed.
 */
#include "graph/storage/sqlite/import_invocations.h"

#include <utility>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::import_invocations {

namespace {

// The column is found by name, so a query read through this type must alias its value AS text.
struct TextRow {
  std::string text;

  static std::expected<TextRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(TextRow{.text = in.get<std::string>("text")});
  }
};

// Reads by name as well, so a query needs a result column called id.
struct IdRow {
  std::int64_t id = 0;

  static std::expected<IdRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(IdRow{.id = in.get<std::int64_t>("id")});
  }
};

// Keeps three outcomes apart: an error, no match, and an id. It takes the row the SQL yields and
// imposes no order, so each query passed in carries its own ORDER BY and LIMIT 1 to make the
// choice repeatable.
template <class... Params>
GraphResult<std::optional<std::int64_t>> first_id(sqlite::Session& session, std::string_view sql,
                                                  const Params&... params) {
  auto row = fetch_optional_row<IdRow>(session, sql, params...);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*row)->id);
}

}  // namespace

GraphResult<std::optional<std::string>> inert_invocations(sqlite::Session& session, ThreadId thread) {
  auto row = fetch_optional_row<TextRow>(
      session, "SELECT inert_invocations_json AS text FROM graph_imports WHERE thread_id=?1", thread.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->text));
}

// The join reaches the turns through the thread's import, so a thread without an import gives an
// empty list and not an error.
GraphResult<std::vector<std::string>> turn_texts(sqlite::Session& session, ThreadId thread) {
  auto rows = fetch_rows<TextRow>(session,
                                  "SELECT t.turn_json AS text FROM graph_import_turns t JOIN graph_imports g ON "
                                  "g.import_id=t.import_id WHERE g.thread_id=?1 ORDER BY t.position",
                                  thread.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (TextRow& row : *rows) out.push_back(std::move(row.text));
  return out;
}

// The authority join excludes nodes that merely share the client key. If nodes 8 and 11 both
// qualify, the lowest id, 8, is returned.
GraphResult<std::optional<std::int64_t>> imported_interaction_node(sqlite::Session& session, ThreadId thread,
                                                                   std::string_view client_key) {
  return first_id(session,
                  "SELECT n.id AS id FROM nodes n JOIN completion_authorities a ON a.interaction_node_id=n.id WHERE "
                  "n.thread_id=?1 AND n.client_key=?2 AND a.read_entitlement='imported-read-only' ORDER BY n.id "
                  "LIMIT 1",
                  thread.value(), client_key);
}

// The key is compared with the node's own client_key; the imported key table only proves that the
// node came from an import of this same thread. EXISTS keeps a node with several key rows from
// appearing more than once. If interaction 5 and imported node 9 both carry the key, 5 wins by the
// lower id.
GraphResult<std::optional<std::int64_t>> imported_source_node(sqlite::Session& session, ThreadId thread,
                                                              std::string_view client_key, std::int64_t interaction) {
  return first_id(session,
                  "SELECT n.id AS id FROM nodes n WHERE n.thread_id=?1 AND n.client_key=?2 AND (n.id=?3 OR EXISTS "
                  "(SELECT 1 FROM imported_node_client_keys k JOIN graph_imports g ON g.import_id=k.import_id WHERE "
                  "k.node_id=n.id AND g.thread_id=?1)) ORDER BY n.id LIMIT 1",
                  thread.value(), client_key, interaction);
}

// Returns every match in id order instead of the first, so the caller can tell a single action
// from an ambiguous key.
GraphResult<std::vector<std::int64_t>> accepted_invoke_actions(sqlite::Session& session, ThreadId thread,
                                                               std::int64_t source_node, std::string_view client_key) {
  auto rows = fetch_rows<IdRow>(session,
                                "SELECT id FROM actions WHERE thread_id=?1 AND source_node_id=?2 AND client_key=?3 AND "
                                "kind='invoke' AND state='accepted' ORDER BY id",
                                thread.value(), source_node, client_key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::int64_t> out;
  out.reserve(rows->size());
  for (const IdRow& row : *rows) out.push_back(row.id);
  return out;
}

// Membership is read from layer_nodes, so a layer with the right key that doesn't hold the node is
// passed over. Among several matches the lowest id is returned.
GraphResult<std::optional<std::int64_t>> presenting_layer(sqlite::Session& session, ThreadId thread,
                                                          std::string_view client_key, std::int64_t node) {
  return first_id(session,
                  "SELECT l.id AS id FROM layers l WHERE l.thread_id=?1 AND l.client_key=?2 AND l.state='accepted' "
                  "AND EXISTS (SELECT 1 FROM layer_nodes m WHERE m.layer_id=l.id AND m.node_id=?3) ORDER BY l.id "
                  "LIMIT 1",
                  thread.value(), client_key, node);
}

}  // namespace vostrek::graph::storage::import_invocations
