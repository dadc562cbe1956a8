/*
 * Opens a store for each test, keeps one connection to it and offers helpers that insert rows with
 * plain SQL. The row helpers all go through sql() and then read the new id from the same
 * connection, so a row's id can be passed on as the source or owner of the next. The free
 * functions build reader scopes and turn results into strings, which lets tests compare success
 * and failure as text.
 */
#pragma once
// A real graph store in a temporary folder, with raw SQL helpers for the
// table-module tests (rows the modules would never write are inserted by hand).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "error.h"
#include "storage/sqlite/store.h"
#include "storage/sqlite/values.h"
#include "support/sqlite/connection.h"
#include "testing/temp_dir.h"

namespace vostrek::graph::storage::testing {

inline std::string describe(const GraphError& error) { return error.display(); }

class StoreTablesTest : public ::testing::Test {
 protected:
  // If opening fails, the assertion returns with store or db still empty. GoogleTest then skips
  // the test body but still runs TearDown, where resetting an empty optional does nothing.
  void SetUp() override {
    auto opened = SqliteGraphStore::open(folder.path / "graph.sqlite3");
    ASSERT_TRUE(opened) << describe(opened.error());
    store.emplace(std::move(*opened));
    auto connection = store->acquire_sync();
    ASSERT_TRUE(connection) << describe(connection.error());
    db.emplace(std::move(*connection));
  }
  void TearDown() override {
    // The connection came from the store, so it is released first.
    db.reset();
    store.reset();
  }

  // A failed assertion ends this helper, not its caller. The test carries on with the failure
  // recorded, and a last_id() read afterwards still gives the id of an earlier insert.
  void sql(std::string_view text) {
    auto ran = db->execute_script(text);
    ASSERT_TRUE(ran) << text << ": " << ran.error().text();
  }
  // Rows that no writer of the store produces: checks and keys off.
  void damaged(std::string_view text) {
    // Both settings belong to this connection, so others keep their checks. SQLite ignores a
    // change of foreign_keys inside a transaction, so this must be called with none open.
    sql("PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF;");
    sql(text);
    // Reached even when the script above fails, since that failure returns from sql() alone.
    // Turning the checks back on does not re-examine rows already stored, so the damaged rows
    // stay.
    sql("PRAGMA ignore_check_constraints=OFF; PRAGMA foreign_keys=ON;");
  }
  // Holds the id of the latest successful insert on this connection, so it has to be read before
  // the next one.
  std::int64_t last_id() { return db->last_insert_rowid(); }

  // An accepted top-level interaction node.
  std::int64_t interaction(std::optional<std::int64_t> project, std::int64_t thread, std::string_view text = "hello") {
    // The text is placed between single quotes without escaping, so it must not contain one
    // itself. An absent project becomes the bare word NULL, not a quoted string.
    sql(fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) VALUES "
                    "({},{},'user-interaction','user','{}','{}','accepted')",
                    project ? std::to_string(*project) : "NULL", thread, text, text));
    return last_id();
  }
  std::int64_t node(std::optional<std::int64_t> project, std::int64_t thread, std::string_view state,
                    std::int64_t owner, std::string_view key) {
    sql(fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,"
                    "client_key) VALUES ({},{},'concept','box','T','D','{}',{},'{}')",
                    project ? std::to_string(*project) : "NULL", thread, state, owner, key));
    return last_id();
  }
  std::int64_t layer(std::optional<std::int64_t> project, std::int64_t thread, std::string_view state,
                     std::int64_t owner, std::string_view key) {
    sql(fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
                    "({},{},'{}',{},'{}')",
                    project ? std::to_string(*project) : "NULL", thread, state, owner, key));
    return last_id();
  }
  // `extra` columns and values are appended to the insert (", col" / ", value").
  std::int64_t action(std::optional<std::int64_t> project, std::int64_t thread, std::int64_t source,
                      std::string_view kind, std::string_view state, std::int64_t owner, std::string_view key,
                      std::string_view extra_columns = "", std::string_view extra_values = "") {
    // Both extras must start with a comma and name the same number of columns and values, because
    // they are pasted straight after client_key and its value. Left empty, they add nothing to the
    // statement.
    sql(fmt::format("INSERT INTO actions(project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,"
                    "client_key{}) VALUES ({},{},{},'{}','Go','{}',{},'{}'{})",
                    extra_columns, project ? std::to_string(*project) : "NULL", thread, source, kind, state, owner,
                    key, extra_values));
    return last_id();
  }

  // Members are destroyed in reverse order, so the folder outlives the store and the connection
  // that use the file in it.
  vostrek::testing::TempDir folder{"vostrek-tables"};
  std::optional<SqliteGraphStore> store;
  std::optional<sqlite::Connection> db;
};

// The ids are built unchecked and need not exist in the store, which lets a test ask for a project
// or thread without rows. The imported flag keeps its default.
inline ReaderScope reader(std::optional<std::int64_t> project, std::int64_t thread, std::int64_t interaction) {
  return ReaderScope{.project = project ? std::optional<ProjectId>(ProjectId::unchecked(*project)) : std::nullopt,
                     .thread = ThreadId::unchecked(thread),
                     .interaction = NodeId::unchecked(interaction)};
}

// The error's kind and its text as displayed.
inline std::string failure(const GraphError& error) { return error.display(); }

template <class T>
std::string failure_of(const GraphResult<T>& result) {
  // A success gives a fixed marker instead of a value, so a test that expects an error text fails
  // with a readable difference.
  if (result) return "<ok>";
  return result.error().display();
}

// "code path message" of a Validation error, or its display.
template <class T>
std::string issue_of(const GraphResult<T>& result) {
  if (result) return "<ok>";
  // The template keyword is required because the error's type depends on T; without it the < would
  // be read as a comparison.
  if (auto* v = result.error().template get_if<GraphError::Validation>()) {
    return v->code + " " + v->path + " " + v->message;
  }
  return result.error().display();
}

}  // namespace vostrek::graph::storage::testing
