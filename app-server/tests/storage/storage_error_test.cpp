/*
 * Pins down how a storage error presents itself: its display and diagnostic texts, the underlying
 * error it may carry, and whether it counts as a refusal by the archive guard. Two of the tests
 * walk a table of cases through one loop, so a new case is one more row. The last test turns
 * table-info rows from an SQLite file into schema columns, and comes back to errors with a row
 * that lacks some of the columns. The tests share no state and can run in any order.
 */
#include "app_server/storage/storage_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/sqlite/schema.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/statement.h"
#include "testing/temp_dir.h"

namespace storage_error_test {

using vostrek::app_server::product::CatalogError;
using vostrek::app_server::storage::StorageError;
using vostrek::sqlite::MigrationError;
using vostrek::sqlite::SqliteError;
namespace schema = vostrek::app_server::storage::sqlite::schema;

// One row of the table below: an error with the exact texts expected from display() and
// diagnostic(), compared whole, so even a changed space or quote fails.
struct DisplayCase {
  StorageError error;
  std::string display;
  std::string diagnostic;
};

// Most displays join a fixed prefix to the error's own message, while the busy archive is a fixed
// sentence alone. Codes are treated unevenly: the SQLite code 19 shows in both texts, the catalog
// code in neither, and a draft conflict's code in the diagnostic alone.
TEST(StorageErrorTest, EachVariantDisplaysItsPrefixAndOneValue) {
  // The raw strings need the x delimiter because the diagnostics contain a quote followed by a
  // closing parenthesis, which would end a plain raw string early. The empty schema message still
  // displays its prefix, trailing space included.
  const std::vector<DisplayCase> cases = {
      {StorageError::thread_archive_busy(), "Available when work finishes.", "ThreadArchiveBusy"},
      {StorageError::database(SqliteError::database(19, "UNIQUE constraint failed: projects.path")),
       "database operation failed: UNIQUE constraint failed: projects.path (SQLite code 19)",
       R"x(Database("UNIQUE constraint failed: projects.path (SQLite code 19)"))x"},
      {StorageError::ThreadCreationConflict{"creationRequestId already used for another draft"},
       "thread creation request conflict: creationRequestId already used for another draft",
       R"x(ThreadCreationConflict("creationRequestId already used for another draft"))x"},
      {StorageError::migration(MigrationError::check_failed("migration 7 was changed")),
       "database migration failed: migration 7 was changed", R"x(Migration("migration 7 was changed"))x"},
      {schema::incompatible("thread 4 is missing or immutable"),
       "product database schema is incompatible: thread 4 is missing or immutable",
       R"x(IncompatibleSchema("thread 4 is missing or immutable"))x"},
      {schema::incompatible(""), "product database schema is incompatible: ", R"x(IncompatibleSchema(""))x"},
      {StorageError::serialization("expected value at line 1 column 1"),
       "stored product JSON is invalid: expected value at line 1 column 1",
       R"x(Serialization("expected value at line 1 column 1"))x"},
      {StorageError::catalog(CatalogError::invalid("model_family_id_invalid", "familyId must be a positive integer")),
       "product catalog is invalid: familyId must be a positive integer",
       R"x(Catalog("familyId must be a positive integer"))x"},
      {StorageError::ApprovalConflict{"request reused"},
       "stored approval conflicts with an existing durable record: request reused",
       R"x(ApprovalConflict("request reused"))x"},
      {StorageError::AnnotationConflict{"revision gap"},
       "annotation write conflicts with durable history: revision gap", R"x(AnnotationConflict("revision gap"))x"},
      {vostrek::app_server::storage::context_draft_conflict("context_confirmation_not_pending",
                                                            "This confirmed annotation is no longer in the composer."),
       "node-context draft conflict: This confirmed annotation is no longer in the composer.",
       R"x(ContextDraftConflict { code: "context_confirmation_not_pending", message: "This confirmed annotation is no longer in the composer." })x"},
      {StorageError::CompletionExecutionConflict{"execution binding identity does not match"},
       "completion execution conflict: execution binding identity does not match",
       R"x(CompletionExecutionConflict("execution binding identity does not match"))x"},
      {StorageError::PersonalPresentationConflict{"personal presentation version is retired"},
       "personal presentation conflict: personal presentation version is retired",
       R"x(PersonalPresentationConflict("personal presentation version is retired"))x"},
      {vostrek::app_server::storage::input_draft_conflict("input_draft_revision_conflict", "The draft changed."),
       "action-input draft conflict: The draft changed.",
       R"x(ActionInputDraftConflict { code: "input_draft_revision_conflict", message: "The draft changed." })x"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed texts
  // show which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(StorageErrorTest, OnlyDatabaseMigrationAndCatalogHaveASource) {
  const auto database = StorageError::database(SqliteError::database(5, "database is locked"));
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(database.database_source(), nullptr);
  EXPECT_EQ(database.database_source()->code, 5);
  EXPECT_TRUE(StorageError::migration(MigrationError::check_failed("x")).has_source());
  const auto catalog = StorageError::catalog(CatalogError::invalid("c", "m"));
  ASSERT_NE(catalog.catalog_source(), nullptr);
  // The wrapped error keeps its code even though the display text leaves it out.
  EXPECT_EQ(catalog.catalog_source()->code(), "c");

  EXPECT_FALSE(StorageError::thread_archive_busy().has_source());
  EXPECT_FALSE(schema::incompatible("x").has_source());
  const auto conflict = vostrek::app_server::storage::context_draft_conflict("code", "message");
  EXPECT_FALSE(conflict.has_source());
  EXPECT_EQ(conflict.kind(), StorageError::Kind::context_draft_conflict);
  // Callers can still reach the code as a field of the variant, since the display carries the
  // message alone.
  EXPECT_EQ(conflict.get_if<StorageError::ContextDraftConflict>()->code, "code");
}

// The archive guard refuses through the store's own variant or through the
// engine aborting with the trigger's text whole; nothing else is one.
TEST(StorageErrorTest, AnArchiveRefusalIsTheStoresVariantOrTheTriggersWholeText) {
  // An empty refusal means the error must not count as one. The views point at string literals, so
  // they stay valid for the whole test.
  struct Case {
    std::string name;
    StorageError error;
    std::optional<std::string_view> refusal;
  };
  // The last three rows each spoil one condition: extra characters before the trigger's text, the
  // right text in an error built by column() instead of database(), and the right text in a
  // variant other than Database. So neither a substring search nor a comparison of the text alone
  // would pass.
  const std::vector<Case> cases = {
      {"the store's variant", StorageError::thread_archive_busy(), "thread_archive_busy"},
      {"the busy trigger", StorageError::database(SqliteError::database(1811, "thread_archive_busy")),
       "thread_archive_busy"},
      {"the archived trigger", StorageError::database(SqliteError::database(1811, "thread_archived")),
       "thread_archived"},
      {"a text holding the trigger's", StorageError::database(SqliteError::database(1811, "x thread_archived")),
       std::nullopt},
      {"the trigger's text from another source", StorageError::database(SqliteError::column("thread_archived")),
       std::nullopt},
      {"another variant with the text", StorageError::incompatible_schema("thread_archived"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The name is needed to find the failing row, since several rows expect the same value.
    EXPECT_EQ(c.error.archive_refusal(), c.refusal) << c.name;
  }
}

TEST(StorageErrorTest, ColumnsFromTableInfoRows) {
  // Declared first so that it is destroyed last, after the connection and the statements that use
  // the file.
  vostrek::testing::TempDir dir;
  auto connection = vostrek::sqlite::Connection::open({.path = dir / "columns.sqlite3"});
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_TRUE(connection->execute_script(
      "CREATE TABLE t (id integer PRIMARY KEY, label varchar(12) NOT NULL, note Text, x INTEGER NOT NULL)"));
  // The fields are name, declared type, not-null flag and place in the primary key, 0 for a column
  // outside it. Types come back in upper case: varchar(12) as VARCHAR(12), Text as TEXT. The id is
  // a key but reads as nullable, because its declaration has no NOT NULL.
  const std::vector<schema::Column> expected = {
      {"id", "INTEGER", false, 1},
      {"label", "VARCHAR(12)", true, 0},
      {"note", "TEXT", false, 0},
      {"x", "INTEGER", true, 0},
  };
  auto statement = connection->query("SELECT * FROM pragma_table_info('t')");
  ASSERT_TRUE(statement);
  std::vector<schema::Column> columns;
  // A failed step ends the loop here, while an empty row inside a successful step marks the end of
  // the result. A failure partway leaves the list short, which the comparison below catches.
  while (auto row = statement->step()) {
    if (!*row) break;
    auto column = schema::column_from_row(**row);
    ASSERT_TRUE(column) << column.error().display();
    columns.push_back(*column);
  }
  EXPECT_EQ(columns, expected);

  // A not-null flag other than 1 reads as false; a row without the columns is Database.
  auto odd = connection->query("SELECT 'n' AS name, 'int' AS type, 2 AS \"notnull\", 0 AS pk");
  ASSERT_TRUE(odd);
  auto row = odd->step();
  ASSERT_TRUE(row && *row);
  auto column = schema::column_from_row(**row);
  ASSERT_TRUE(column);
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(*column, (schema::Column{"n", "INT", false, 0}));
  auto missing = connection->query("SELECT 'n' AS name, 'int' AS type");
  ASSERT_TRUE(missing);
  auto short_row = missing->step();
  ASSERT_TRUE(short_row && *short_row);
  auto failed = schema::column_from_row(**short_row);
  ASSERT_FALSE(failed);
  // A row that can't be read is reported as a database error, not as an incompatible schema.
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::database);
}

}  // namespace storage_error_test
