/*
 * Checks prepared statements on a single connection: binding and reading values, the errors for
 * wrong columns, parameters and SQL, and the cache that keeps statements by their SQL text. A
 * statement obtained from query or prepare is borrowed from that cache and goes back when it is
 * destroyed, so the scopes and temporaries in these tests decide when a statement can be reused.
 * Where reuse itself is the subject, the tests look past the wrapper and compare raw handles or
 * ask SQLite which statements it still holds. The fixture gives each test a fresh database with
 * one empty table.
 */
#include "support/sqlite/connection.h"
#include "support/sqlite/statement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/sqlite/raw_connection.h"

#include <sqlite3.h>

namespace sqlite_statement_test {

using namespace vostrek::sqlite;

using vostrek::testing::TempDir;

class StatementTest : public ::testing::Test {
 protected:
  // The parent column refers back to items so that a foreign key can be broken without a second
  // table.
  void SetUp() override {
    auto opened = Connection::open({.path = dir.path / "test.sqlite3"});
    ASSERT_TRUE(opened) << opened.error().text();
    connection.emplace(std::move(*opened));
    ASSERT_TRUE(connection->execute_script(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT, weight REAL, data BLOB, flag INTEGER, "
        "                    parent INTEGER REFERENCES items(id))"));
  }

  // Outlives connection, because members are destroyed in reverse order; the database is closed
  // before its directory object goes.
  TempDir dir;
  std::optional<Connection> connection;
};

TEST_F(StatementTest, ParametersRoundTripThroughEveryStorageClass) {
  const Blob bytes{0x00, 0xff, 0x10};
  // The explicit length keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a".
  const std::string with_nul("a\0b", 3);
  // The id is 2^53 + 1, which a double cannot represent: a detour through floating point would
  // bring it back as 9007199254740992.
  ASSERT_TRUE(connection->execute("INSERT INTO items (id, label, weight, data, flag) VALUES (?, ?, ?, ?, ?)",
                                  std::int64_t{9'007'199'254'740'993}, with_nul, 2.5, bytes, true));
  ASSERT_TRUE(connection->execute("INSERT INTO items (id, label, weight, data, flag) VALUES (?, ?, ?, ?, ?)", 2, "",
                                  std::optional<double>(), Blob{}, std::optional<bool>(false)));
  ASSERT_TRUE(connection->execute("INSERT INTO items (id, label, data) VALUES (?, ?, ?)", 3, nullptr,
                                  std::optional<std::string>()));

  auto ids = connection->query("SELECT id FROM items ORDER BY id DESC")->collect([](const Row& row) {
    return row.get<std::int64_t>("id");
  });
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{9'007'199'254'740'993, 3, 2}));

  // Descending order fixes which row each step meets: first the large id with full values, then 3
  // with its NULLs, then 2 with its empty text and blob.
  auto statement = connection->query("SELECT id, label, weight, data, flag FROM items ORDER BY id DESC");
  ASSERT_TRUE(statement);
  auto first = statement->step();
  ASSERT_TRUE(first && *first);
  const Row& row = **first;
  EXPECT_EQ(row.get<std::int64_t>("id"), 9'007'199'254'740'993);
  EXPECT_EQ(row.get<std::string>("label"), with_nul);
  EXPECT_EQ(row.get<double>("weight"), 2.5);
  EXPECT_EQ(row.get<Blob>("data"), bytes);
  EXPECT_EQ(row.get<bool>("flag"), true);

  auto second = statement->step();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->get<std::optional<std::string>>("label"), std::nullopt);
  EXPECT_EQ((*second)->get<std::optional<Blob>>("data"), std::nullopt);

  auto third = statement->step();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->get<std::string>("label"), "");  // empty text, not NULL
  EXPECT_EQ((*third)->get<std::optional<double>>("weight"), std::nullopt);
  EXPECT_EQ((*third)->get<Blob>("data"), Blob{});  // empty blob, not NULL
  EXPECT_EQ((*third)->get<bool>("flag"), false);

  // Running out of rows is a success without a row, so the step itself must succeed and only the
  // optional inside is empty.
  auto end = statement->step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(StatementTest, ColumnsThatDoNotDecodeAreErrorsThatNameThem) {
  // SQLite has no boolean type and stores the 7 in flag as it is, so the mistake can only surface
  // when the column is read as bool. The data column is left NULL.
  ASSERT_TRUE(connection->execute("INSERT INTO items (id, label, weight, flag) VALUES (1, 'one', 1.5, 7)"));
  auto statement = connection->query("SELECT id, label, weight, flag, data FROM items");
  ASSERT_TRUE(statement);
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  const Row& r = **row;

  // Discards the value so that reads of different types fit in one array; only success or the
  // error is left.
  auto drop = [](auto result) -> std::expected<void, SqliteError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // An optional target admits NULL and nothing more: text still does not read as an optional
  // integer, and a missing column is an error even for an optional string. Numbered columns start
  // at 0, so 9 is outside the five columns selected.
  const std::pair<std::expected<void, SqliteError>, std::string> results[] = {
      {drop(r.get<std::int64_t>("label")), "column \"label\" holds text, which does not read as an integer"},
      {drop(r.get<std::string>("id")), "column \"id\" holds an integer, which does not read as text"},
      {drop(r.get<std::int64_t>("weight")), "column \"weight\" holds a real number, which does not read as an integer"},
      {drop(r.get<std::string>("data")), "column \"data\" holds NULL, which does not read as text"},
      {drop(r.get<Blob>("label")), "column \"label\" holds text, which does not read as a blob"},
      {drop(r.get<bool>("flag")), "column \"flag\" holds 7, which is not a boolean (0 or 1)"},
      {drop(r.get<std::optional<std::int64_t>>("label")),
       "column \"label\" holds text, which does not read as an integer"},
      {drop(r.get<std::string>("missing")), "no column named \"missing\" in the result"},
      {drop(r.get<std::optional<std::string>>("missing")), "no column named \"missing\" in the result"},
      {drop(r.get<std::int64_t>(9)), "no column 9 in the result, which has 5 columns"},
  };
  for (const auto& [result, message] : results) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().kind, SqliteErrorKind::column);
    EXPECT_EQ(result.error().text(), message);
  }
  // An integer reads as a real number.
  EXPECT_EQ(r.get<double>("id"), 1.0);
}

TEST_F(StatementTest, ThirtyTwoBitReadsRefuseWiderValues) {
  ASSERT_TRUE(connection->execute("INSERT INTO items (id) VALUES (?)", std::int64_t{1} << 40));
  auto statement = connection->query("SELECT id FROM items");
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  // SQLite integers are 64 bits wide. 2^40 is 1099511627776, far above the 32-bit limit of
  // 2147483647, and must be refused instead of being cut down to its low bits, which are all zero
  // here.
  auto narrow = (*row)->get<int>("id");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().text(), "column \"id\" holds 1099511627776, which does not fit a 32-bit integer");
}

TEST_F(StatementTest, ParameterMistakesAreReported) {
  // One placeholder and two values: the kind is parameters, not database, which sets it apart from
  // a failure SQLite reports while running the SQL.
  auto too_many = connection->execute("INSERT INTO items (id) VALUES (?)", 1, 2);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, SqliteErrorKind::parameters);
  EXPECT_EQ(too_many.error().text(), "the statement takes 1 parameters but was given 2");

  auto statement = connection->prepare("INSERT INTO items (id, label) VALUES (:id, :label)");
  ASSERT_TRUE(statement);
  // Names are given with their leading colon, as they are written in the SQL.
  ASSERT_TRUE(statement->bind(":id", 5));
  ASSERT_TRUE(statement->bind(":label", std::string_view("five")));
  auto unknown = statement->bind(":nope", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "the statement has no parameter named \":nope\"");
  // The failed bind of ":nope" leaves the two good ones in place, so the insert still runs and
  // changes one row.
  EXPECT_EQ(statement->execute(), 1);

  // 2^63 is one more than the largest signed 64-bit integer, the widest SQLite stores, so the
  // value is refused and not wrapped to a negative id.
  auto huge = connection->execute("INSERT INTO items (id) VALUES (?)", std::uint64_t{1} << 63);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, SqliteErrorKind::parameters);
}

TEST_F(StatementTest, SqliteFailuresCarryTheirCodeAndMessage) {
  struct Case {
    const char* sql;
    int code;
    std::string message;
  };
  // Gives the third case a row to collide with.
  ASSERT_TRUE(connection->execute("INSERT INTO items (id) VALUES (1)"));
  // The codes expected are the extended ones where SQLite has them: a primary key clash gives
  // 1555, which is 19 for any constraint plus 6 * 256, and the text then ends in "(SQLite code
  // 1555)".
  const Case cases[] = {
      {"SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"SELECT nope FROM items", SQLITE_ERROR, "no such column: nope"},
      {"INSERT INTO items (id) VALUES (1)", SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: items.id"},
      {"INSERT INTO items (id, parent) VALUES (2, 99)", SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto result = connection->execute(c.sql);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind, SqliteErrorKind::database);
    EXPECT_EQ(result.error().code, c.code) << c.sql;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().text(), c.message + " (SQLite code " + std::to_string(c.code) + ")");
  }
}

TEST_F(StatementTest, ConnectionsCarryTheirSettings) {
  auto read = [&](const char* pragma) {
    auto statement = connection->query(pragma);
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << pragma;
    auto text = (*row)->get<std::string>(0);
    if (text) return *text;
    return std::to_string((*row)->get<std::int64_t>(0).value_or(-1));
  };
  // The fixture passes nothing but a path, so these are the settings a connection gets when none
  // are asked for.
  EXPECT_EQ(read("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(read("PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(read("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(read("PRAGMA busy_timeout"), "5000");
}

// SQL text of every statement SQLite holds for the connection, with its count.
std::map<std::string, int> live_statements(sqlite3* database) {
  std::map<std::string, int> out;
  // A null statement asks SQLite for the first one of the connection, and each later call for the
  // one after. Two statements with the same text raise one entry to 2, which is how a duplicate
  // would show.
  for (auto* statement = sqlite3_next_stmt(database, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(database, statement)) {
    ++out[sqlite3_sql(statement)];
  }
  return out;
}

TEST_F(StatementTest, RepeatedSqlReusesOnePreparedStatement) {
  const char* insert = "INSERT INTO items (id, label) VALUES (?, ?)";
  const char* select = "SELECT label FROM items WHERE id = ?";
  // Remembers the handle of the first turn. The statement of each turn is destroyed before the
  // next query, so the later turns must receive that same handle.
  sqlite3_stmt* first = nullptr;
  for (int id = 1; id <= 3; ++id) {
    auto statement = connection->query(insert, id, "x");
    ASSERT_TRUE(statement);
    if (first == nullptr) first = statement->handle();
    EXPECT_EQ(statement->handle(), first);
    ASSERT_TRUE(statement->execute());
  }
  // The temporary statement lives until the end of the full expression, long enough for the value
  // to be read, and is then free for the next turn.
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(connection->query(select, id)->step()->value().get<std::string>(0), "x");
  // execute_script is not cached, and the ones above are kept once each.
  ASSERT_TRUE(connection->execute_script("UPDATE items SET flag = 1; UPDATE items SET flag = 2"));
  EXPECT_EQ(live_statements(connection->handle()), (std::map<std::string, int>{{insert, 1}, {select, 1}}));
}

TEST_F(StatementTest, NestedUseOfTheSameSqlGetsItsOwnStatement) {
  ASSERT_TRUE(connection->execute_script("INSERT INTO items (id) VALUES (1), (2), (3)"));
  const char* select = "SELECT id FROM items WHERE id >= ? ORDER BY id";
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  {
    auto outer = connection->query(select, 1);
    ASSERT_TRUE(outer);
    while (auto row = outer->step()) {
      ASSERT_TRUE(row);
      // The end of the rows arrives as a success holding no row, which does not stop the while
      // condition, so it needs a check of its own.
      if (!*row) break;
      const auto id = (*row)->get<std::int64_t>(0).value();
      auto inner = connection->query(select, id + 1);
      ASSERT_TRUE(inner);
      // On a shared handle the inner query would rebind and restart the statement the outer loop
      // is still stepping through.
      EXPECT_NE(inner->handle(), outer->handle());
      auto ids = inner->collect([](const Row& r) { return r.get<std::int64_t>(0); });
      ASSERT_TRUE(ids);
      for (auto other : *ids) pairs.emplace_back(id, other);
    }
  }
  // Outer id 1 finds 2 and 3, id 2 finds 3, and id 3 finds nothing.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {1, 3}, {2, 3}}));
  // The nested one was finalised, the outer one kept.
  EXPECT_EQ(live_statements(connection->handle()), (std::map<std::string, int>{{select, 1}}));
}

TEST_F(StatementTest, ReusedStatementsStartResetAndUnbound) {
  ASSERT_TRUE(connection->execute_script("INSERT INTO items (id) VALUES (1), (2), (3)"));
  // A named parameter takes the next free number, so :two is parameter 2 and can be filled by
  // position.
  const char* pair = "SELECT ?1, :two";
  {
    auto statement = connection->query(pair, 7, "seven");
    ASSERT_TRUE(statement && statement->step());
  }
  {
    // This time nothing is bound. SQLite reads an unbound parameter as NULL, so a 7 or "seven"
    // left over from the block before would show up here.
    auto statement = connection->prepare(pair);
    ASSERT_TRUE(statement);
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->is_null(0));
    EXPECT_TRUE((*row)->is_null(1));
  }
  // Abandoned after one row: the next user starts from the first row, and
  // the abandoned read holds nothing open.
  const char* ids = "SELECT id FROM items ORDER BY id";
  ASSERT_EQ(connection->query(ids)->step()->value().get<std::int64_t>(0), 1);
  auto again = connection->query(ids);
  // SQLite calls a statement busy once it has been stepped but neither finished nor reset. Zero,
  // before the first step, shows that the reset came with the reuse and was not left to the next
  // step.
  EXPECT_EQ(sqlite3_stmt_busy(again->handle()), 0);
  EXPECT_EQ(again->step()->value().get<std::int64_t>(0), 1);
  // A statement whose step failed is usable again.
  const char* insert = "INSERT INTO items (id) VALUES (?)";
  // Id 1 is already taken, so this fails inside the step. The next line uses the same text with a
  // free id and must not meet the old error or the old value.
  EXPECT_FALSE(connection->execute(insert, 1));
  EXPECT_EQ(connection->execute(insert, 4), 1);
}

TEST_F(StatementTest, CachedStatementsFollowSchemaChanges) {
  const char* all = "SELECT * FROM items";
  ASSERT_TRUE(connection->execute("INSERT INTO items (id) VALUES (1)"));
  // Puts the statement in the cache while the table still has six columns, before the seventh is
  // added.
  EXPECT_EQ(connection->query(all)->step()->value().column_count(), 6);
  ASSERT_TRUE(connection->execute_script("ALTER TABLE items ADD COLUMN extra TEXT DEFAULT 'e'"));
  // The cached SELECT * has to pick up the new column, and its name must be found as well. The
  // existing row gets 'e' from the column default.
  auto row = connection->query(all)->collect([](const Row& r) { return r.get<std::string>("extra"); });
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(*row, std::vector<std::string>{"e"});
}

TEST_F(StatementTest, ColumnsAreFoundByTheirExactNameFirstOneWinning) {
  auto statement = connection->query("SELECT 1 AS a, 2 AS a, 3 AS B, 4 AS \"a b\", 5, 6 AS \"\"");
  ASSERT_TRUE(statement);
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  // Each name is paired with the index it should give, or nothing. The name "a" gives 0, although
  // column 1 has it too. Case and spaces count, so "A" and "a " are not found, and neither is "b"
  // when the column is "B". An empty name is a name like any other.
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"a", 0}, {"B", 2}, {"a b", 3}, {"5", 4}, {"", 5}, {"b", std::nullopt}, {"A", std::nullopt}, {"a ", std::nullopt},
  };
  // Asked twice: the second lookup answers from what the first read.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, index] : cases) {
      auto found = (*row)->find(name);
      if (index) {
        EXPECT_EQ(found, *index) << name;
      } else {
        ASSERT_FALSE(found) << name;
        EXPECT_EQ(found.error().text(), fmt::format("no column named \"{}\" in the result", name));
      }
    }
  }
}

TEST_F(StatementTest, ColumnLookupsFollowSchemaChangesAndMoves) {
  const char* all = "SELECT * FROM items";
  ASSERT_TRUE(connection->execute("INSERT INTO items (id, label) VALUES (1, 'one')"));
  // Looks a name up before the rename, so that column names remembered with the cached statement
  // would be out of date afterwards.
  EXPECT_EQ(connection->query(all)->step()->value().get<std::string>("label"), "one");
  ASSERT_TRUE(connection->execute_script("ALTER TABLE items RENAME COLUMN label TO title"));
  {
    auto statement = connection->query(all);
    ASSERT_TRUE(statement);
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->get<std::string>("title"), "one");
    // The old name must be gone, not merely joined by the new one.
    EXPECT_FALSE((*row)->find("label"));
  }
  // A statement of its own (the cached one is borrowed) keeps its names
  // when moved.
  auto outer = connection->query(all);
  ASSERT_TRUE(outer);
  auto inner = connection->query(all);
  ASSERT_TRUE(inner);
  ASSERT_NE(inner->handle(), outer->handle());
  ASSERT_EQ(inner->step()->value().get<std::string>("title"), "one");
  // The table has one row and it has been read. Without the reset, the step after the move would
  // find the end and no row.
  inner->reset();
  Statement moved = std::move(*inner);
  EXPECT_EQ(moved.step()->value().get<std::string>("title"), "one");
}

TEST_F(StatementTest, TheLeastRecentlyUsedStatementIsEvicted) {
  const auto capacity = static_cast<int>(detail::statement_cache_capacity);
  auto text = [](int i) { return "SELECT " + std::to_string(i); };
  // Each number makes a different SQL text and so needs an entry of its own. The statement is
  // given back at the end of the expression, which makes it the most recently used.
  auto use = [&](int i) { ASSERT_EQ(connection->query(text(i))->step()->value().get<int>(0), i); };
  for (int i = 0; i < capacity; ++i) use(i);
  use(0);         // now the most recent
  use(capacity);  // pushes out 1, the least recent
  auto live = live_statements(connection->handle());
  EXPECT_EQ(live.size(), static_cast<std::size_t>(capacity));
  EXPECT_TRUE(live.contains(text(0)));
  EXPECT_FALSE(live.contains(text(1)));
  EXPECT_TRUE(live.contains(text(capacity)));
  // An evicted text is simply prepared again.
  use(1);
  EXPECT_TRUE(live_statements(connection->handle()).contains(text(1)));

  // With every slot borrowed, more statements still work, uncached.
  std::vector<Statement> held;
  // All of these are alive at once, two more than the cache has room for. Their texts start at 100
  // and each is asked for only once.
  for (int i = 100; i < 100 + capacity + 2; ++i) held.push_back(connection->prepare(text(i)).value());
  for (auto& statement : held) EXPECT_TRUE(statement.step());
  held.clear();
  // Handing them all back must not grow the cache beyond its capacity; the surplus is finalised.
  EXPECT_EQ(live_statements(connection->handle()).size(), static_cast<std::size_t>(capacity));
}

TEST_F(StatementTest, ClosingFinalisesCachedStatements) {
  // Leaves a finished query in the cache, which is the statement that closing has to deal with.
  ASSERT_TRUE(connection->query("SELECT COUNT(*) FROM items")->step());
  // The log must be there beforehand, or its absence after closing would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(dir.path / "test.sqlite3-wal"));
  // SQLite does not complete a close while statements remain: sqlite3_close refuses and
  // sqlite3_close_v2 puts it off. One cached statement left alive would therefore keep the log
  // file in place.
  connection.reset();
  // Only a connection that really closed checkpoints and removes its log.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "test.sqlite3-wal"));
}

}  // namespace sqlite_statement_test
