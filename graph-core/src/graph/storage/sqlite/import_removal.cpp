/*
 * Finds where an import lives, answers the questions asked before its removal, and then deletes
 * it. The read functions change nothing; delete_imported_rows runs a fixed list of statements for
 * the thread and ends with the staging row. The functions share no state but the session, and the
 * checks are not repeated by the deletion, so a caller that depends on them must run them first in
 * the same transaction.
 */
#include "graph/storage/sqlite/import_removal.h"

#include <array>
#include <string>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::import_removal {

namespace {

struct PlaceRow {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;

  static std::expected<PlaceRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    // Both columns are read while the argument is built, before finish is entered, so finish can
    // judge the whole row.
    return in.finish(PlaceRow{.project_id = in.get<std::optional<std::int64_t>>("project_id"),
                              .thread_id = in.get<std::int64_t>("thread_id")});
  }
};

// Holds no data of its own: it only supplies the read function that builds a CurrentCompletion
// from a row.
struct CompletionRow {
  static std::expected<CurrentCompletion, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(CurrentCompletion{.interaction_node_id = in.get<std::int64_t>("interaction_node_id"),
                                       .current_layer_id = in.get<std::int64_t>("current_layer_id")});
  }
};

// In this order: rows that point at nodes, layers and actions of the thread
// go before the rows they point at.
constexpr std::array<std::string_view, 13> thread_statements = {
    "DELETE FROM graph_projection_outbox WHERE interaction_node_id IN (SELECT id FROM nodes WHERE thread_id=?1)",
    "DELETE FROM current_revisions WHERE interaction_node_id IN (SELECT id FROM nodes WHERE thread_id=?1)",
    "DELETE FROM completion_authorities WHERE interaction_node_id IN (SELECT id FROM nodes WHERE thread_id=?1)",
    "DELETE FROM completion_states WHERE interaction_node_id IN (SELECT id FROM nodes WHERE thread_id=?1)",
    "DELETE FROM interaction_input_children WHERE parent_interaction_node_id IN (SELECT id FROM nodes WHERE "
    "thread_id=?1)",
    "DELETE FROM completions WHERE interaction_node_id IN (SELECT id FROM nodes WHERE thread_id=?1)",
    "DELETE FROM layer_actions WHERE layer_id IN (SELECT id FROM layers WHERE thread_id=?1)",
    "DELETE FROM actions WHERE thread_id=?1",
    "DELETE FROM layer_edges WHERE layer_id IN (SELECT id FROM layers WHERE thread_id=?1)",
    "DELETE FROM layer_nodes WHERE layer_id IN (SELECT id FROM layers WHERE thread_id=?1)",
    "DELETE FROM layers WHERE thread_id=?1",
    "DELETE FROM edges WHERE thread_id=?1",
    "DELETE FROM nodes WHERE thread_id=?1",
};

}  // namespace

GraphResult<std::optional<ImportPlace>> locate(sqlite::Session& session, std::string_view import_id) {
  auto row = fetch_optional_row<PlaceRow>(session, "SELECT project_id,thread_id FROM graph_imports WHERE import_id=?1",
                                          import_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown import is a successful result holding an empty optional, so callers must test for
  // it separately from an error.
  if (!*row) return std::optional<ImportPlace>();
  return std::optional<ImportPlace>(ImportPlace{.project_id = (*row)->project_id, .thread_id = (*row)->thread_id});
}

GraphResult<bool> exists(sqlite::Session& session, std::string_view import_id) {
  return fetch_exists(session, "SELECT EXISTS(SELECT 1 FROM graph_imports WHERE import_id=?1)", import_id);
}

GraphResult<bool> referenced_by_other_thread(sqlite::Session& session, ThreadId thread) {
  // With layer 40 in thread 7, an action of thread 9 that targets layer 40 gives true, while an
  // action of thread 7 itself does not count. The join drops actions without a target layer.
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM actions a JOIN layers target ON target.id=a.target_layer_id WHERE "
                      "target.thread_id=?1 AND a.thread_id<>?1)",
                      thread.value());
}

GraphResult<std::vector<CurrentCompletion>> current_completions(sqlite::Session& session, ThreadId thread) {
  auto statement = session.query(
      "SELECT state.interaction_node_id AS interaction_node_id,state.current_layer_id AS current_layer_id FROM "
      "completion_states state JOIN nodes n ON n.id=state.interaction_node_id WHERE n.thread_id=?1 AND "
      "state.current_layer_id IS NOT NULL ORDER BY state.interaction_node_id",
      thread.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  return storage_result(statement->collect([](const sqlite::Row& row) { return CompletionRow::read(row); }));
}

GraphResult<void> delete_imported_rows(sqlite::Session& session, ThreadId thread, std::string_view import_id) {
  // Many of these statements find their rows through a subquery on nodes or layers, so those
  // tables must still be filled when they run. Each statement takes the thread id as its single
  // parameter; an added one must do the same.
  for (std::string_view statement : thread_statements) {
    // The first failure ends the loop, and deletions already made are not undone here. Deleting
    // zero rows is no failure.
    if (auto done = execute(session, statement, thread.value()); !done) return std::unexpected(std::move(done.error()));
  }
  // This deletes by import id alone, without comparing it with the thread, so the caller must pass
  // a pair that belongs together.
  if (auto done = execute(session, "DELETE FROM graph_imports WHERE import_id=?1", import_id); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace vostrek::graph::storage::import_removal
