/*
 * Exercises the typed fetch helpers against a real database file in a temporary directory, with
 * failures expected in an error type that belongs to the caller. The ErrorFrom specialisation
 * turns a SqliteError into that type, while a row reader may report in either of the two. The
 * fixture opens one connection and stores three rows before a test runs; the test then sends SQL
 * through the helpers and checks the values, or the origin and text of the error. Origin is what
 * separates a SQLite or column failure from a refusal the reader decided on itself.
 */
#include "support/sqlite/rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sqlite/connection.h"
#include "testing/temp_dir.h"

// A store's error of its own: which way it came, and its text.
namespace sqlite_rows_test {
struct StoreError {
  std::string origin;
  std::string text;
};
}  // namespace sqlite_rows_test

namespace vostrek::sqlite {
// A specialisation must be declared in a namespace that encloses the primary template, and before
// the first use that would instantiate it, hence its own block ahead of the tests.
template <>
struct ErrorFrom<sqlite_rows_test::StoreError> {
  static sqlite_rows_test::StoreError convert(const SqliteError& error) { return {"sqlite", error.text()}; }
};
}  // namespace vostrek::sqlite

namespace sqlite_rows_test {

using namespace vostrek::sqlite;
using vostrek::testing::TempDir;

template <class T>
using Result = std::expected<T, StoreError>;

// Read by name, whatever the order the statement gives its columns in.
struct ItemRow {
  std::int64_t id = 0;
  std::optional<std::string> label;

  // The gets hand back plain values, so a column that fails cannot show in the item itself; finish
  // is what turns the outcome into an item or an error.
  static std::expected<ItemRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(
        ItemRow{.id = columns.get<std::int64_t>("id"), .label = columns.get<std::optional<std::string>>("label")});
  }
};

// A reader that refuses in the store's own error, which must pass unchanged.
struct CheckedRow {
  std::int64_t id = 0;

  // Ids of 0 and below are refused with origin "reader", while a column that cannot be read keeps
  // origin "sqlite".
  static Result<CheckedRow> read(const Row& row) {
    auto id = row.get<std::int64_t>("id");
    if (!id) return std::unexpected(StoreError{"sqlite", id.error().text()});
    if (*id <= 0) return std::unexpected(StoreError{"reader", "invalid id"});
    return CheckedRow{*id};
  }
};

class RowsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
  // connection unchecked. Item 2 has a NULL label to cover the empty optional.
  void SetUp() override {
    auto opened = Connection::open({.path = dir.path / "rows.sqlite3"});
    ASSERT_TRUE(opened) << opened.error().text();
    connection.emplace(std::move(*opened));
    ASSERT_TRUE(
        connection->execute_script("CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT);"
                                   "INSERT INTO items VALUES (1,'one'),(2,NULL),(3,'three');"));
  }

  // Declared before connection so that it is destroyed after it, once the database file is closed.
  TempDir dir;
  std::optional<Connection> connection;
};

TEST_F(RowsTest, RowsAreReadByNameInTheStatementsOrder) {
  // The columns come in the opposite order to the fields of ItemRow. The bound 2 leaves ids 3 and
  // 2, in that order.
  auto rows =
      fetch_rows<StoreError, ItemRow>(*connection, "SELECT label,id FROM items WHERE id>=?1 ORDER BY id DESC", 2);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0].id, 3);
  EXPECT_EQ((*rows)[0].label, "three");
  EXPECT_EQ((*rows)[1].id, 2);
  EXPECT_EQ((*rows)[1].label, std::nullopt);

  auto one = fetch_optional_row<StoreError, ItemRow>(*connection, "SELECT id,label FROM items WHERE id=?1", 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->label, "one");
  // Finding no row is a success that holds an empty optional, so the outer and inner results are
  // checked separately.
  auto none = fetch_optional_row<StoreError, ItemRow>(*connection, "SELECT id,label FROM items WHERE id=?1", 9);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(RowsTest, FailuresComeBackInTheStoresError) {
  // The statements run while the array is being initialised. In the last one the ids arrive as 3,
  // 2, 1, 0: three rows are accepted before the 0 is refused, and that one refusal fails the whole
  // fetch.
  struct Case {
    const char* name;
    Result<std::vector<CheckedRow>> got;
    std::string origin, text;
  } cases[] = {
      {"statement does not prepare", fetch_rows<StoreError, CheckedRow>(*connection, "SELECT id FROM missing"),
       "sqlite", "no such table: missing (SQLite code 1)"},
      {"column missing", fetch_rows<StoreError, CheckedRow>(*connection, "SELECT label FROM items"), "sqlite",
       "no column named \"id\" in the result"},
      {"reader's own refusal, after good rows",
       fetch_rows<StoreError, CheckedRow>(*connection, "SELECT id FROM items UNION ALL SELECT 0 ORDER BY 1 DESC"),
       "reader", "invalid id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().origin, c.origin);
    EXPECT_EQ(c.got.error().text, c.text);
  }

  // The statement itself must yield a row, as SELECT EXISTS(...) does with its 0 or 1. A bare
  // SELECT that matches nothing is an error, not false.
  auto empty = fetch_exists<StoreError>(*connection, "SELECT 1 FROM items WHERE id=?1", 9);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "EXISTS returned no row");
  auto found = fetch_exists<StoreError>(*connection, "SELECT EXISTS(SELECT 1 FROM items WHERE id=?1)", 3);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto changed = execute<StoreError>(*connection, "UPDATE items SET label='x' WHERE id<?1", 3);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
}

TEST_F(RowsTest, AFirstRowIsHeldWhileItsReaderRunsAnotherStatement) {
  int calls = 0;
  auto with_later = [&](const Row& row) -> Result<std::vector<std::int64_t>> {
    ++calls;
    auto id = row.get<std::int64_t>("id");
    if (!id) return std::unexpected(StoreError{"sqlite", id.error().text()});
    auto later = fetch_rows<StoreError, CheckedRow>(*connection, "SELECT id FROM items WHERE id>?1 ORDER BY id", *id);
    if (!later) return std::unexpected(std::move(later.error()));
    // The first row is still readable after the other statement ran.
    auto again = row.get<std::int64_t>("id");
    if (!again || *again != *id) return std::unexpected(StoreError{"reader", "row lost"});
    std::vector<std::int64_t> ids{*id};
    for (const auto& one : *later) ids.push_back(one.id);
    return ids;
  };
  auto found = fetch_optional_row_with<StoreError>(*connection, with_later, "SELECT id FROM items WHERE id=?1", 1);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, (std::vector<std::int64_t>{1, 2, 3}));

  // With no row the reader is not called, so calls stays at 1 from the fetch before.
  auto none = fetch_optional_row_with<StoreError>(*connection, with_later, "SELECT id FROM items WHERE id=?1", 9);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(calls, 1);

  auto refused = fetch_optional_row_with<StoreError>(
      *connection, [](const Row& row) { return CheckedRow::read(row); }, "SELECT 0 AS id");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().origin, "reader");
  EXPECT_EQ(refused.error().text, "invalid id");
}

}  // namespace sqlite_rows_test
