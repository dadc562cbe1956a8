/*
 * Checks how raw database integers become typed ids and how a reader's scope becomes a SQL
 * condition. The id tests pass integers to stored_id, stored_optional_id and convert_all, then
 * compare the value or the error text that comes back. The scope test inserts interaction rows
 * into a real store, splices scope_condition into a query and compares the ids it selects, joined
 * by commas. An empty expected string means "accepted" in the first table, but "no ids" in the
 * convert_all and scope tables.
 */
#include "graph/storage/sqlite/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/store_tables.h"

namespace vostrek::graph::storage {
namespace storage_values_test {

using testing::failure_of;

TEST(StoredIdTest, NonPositiveIdsFailWithTheirKindsText) {
  struct Case {
    std::int64_t value;
    std::string node, layer, action, project;  // "" when the id is accepted
  } cases[] = {
      {1, "", "", "", ""},
      {9'007'199'254'740'993, "", "", "", ""},
      {0, "graph engine failed: database returned an invalid node ID",
       "graph engine failed: database returned an invalid layer ID",
       "graph engine failed: database returned an invalid action ID",
       "graph engine failed: database returned an invalid project ID"},
      {-1, "graph engine failed: database returned an invalid node ID",
       "graph engine failed: database returned an invalid layer ID",
       "graph engine failed: database returned an invalid action ID",
       "graph engine failed: database returned an invalid project ID"},
      {INT64_MIN, "graph engine failed: database returned an invalid node ID",
       "graph engine failed: database returned an invalid layer ID",
       "graph engine failed: database returned an invalid action ID",
       "graph engine failed: database returned an invalid project ID"},
  };
  // The lambda must return void because ASSERT_TRUE leaves it with a bare return. That return also
  // keeps a failed result from being dereferenced on the next line, and the checks after this call
  // still run.
  auto check = [](const auto& result, std::int64_t value, const std::string& expected) {
    if (expected.empty()) {
      ASSERT_TRUE(result) << failure_of(result);
      // The value must come back bit for bit. 9'007'199'254'740'993 is 2^53 + 1, which a double
      // cannot represent, so a conversion through floating point would show up here as a different
      // number.
      EXPECT_EQ(result->value(), value);
    } else {
      EXPECT_EQ(failure_of(result), expected);
      // The text is compared as displayed, so the kind is checked separately: a bad stored id has
      // to be an internal error whatever message the caller chose.
      EXPECT_EQ(result.error().kind(), GraphError::Kind::internal);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    check(stored_id<NodeId>(c.value), c.value, c.node);
    check(stored_id<LayerId>(c.value), c.value, c.layer);
    check(stored_id<ActionId>(c.value), c.value, c.action);
    check(stored_id<ProjectId>(c.value), c.value, c.project);
    // A caller's own text replaces the kind's text, and only on failure.
    check(stored_id<ActionId>(c.value, "Invalid accepted invoke identity"), c.value,
          c.action.empty() ? "" : "graph engine failed: Invalid accepted invoke identity");
  }
}

// An absent value is a success that holds nullopt, not a failure. Once a value is present it
// follows the same rule as stored_id: 7 passes, while 0 and -4 fail with the text of the requested
// id type.
TEST(StoredIdTest, OptionalIdsCheckOnlyAPresentValue) {
  auto absent = stored_optional_id<LayerId>(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  auto present = stored_optional_id<LayerId>(7);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, LayerId::unchecked(7));
  EXPECT_EQ(failure_of(stored_optional_id<LayerId>(0)), "graph engine failed: database returned an invalid layer ID");
  EXPECT_EQ(failure_of(stored_optional_id<NodeId>(-4)), "graph engine failed: database returned an invalid node ID");
}

// Counts the converter calls as well as checking the result, because stopping early cannot be seen
// from the error alone. For {4, -2, 0, 6} the converter accepts 4 and fails on -2, so calls ends
// at 2 and the rows 0 and 6 are never passed to it.
TEST(ConvertAllTest, KeepsOrderAndStopsAtTheFirstBadRow) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> rows;
    std::size_t calls;   // rows converted before the read ends
    std::string result;  // ids joined, or the failure
  } cases[] = {
      {"empty", {}, 0, ""},
      {"all good, order kept", {3, 1, 2}, 3, "3,1,2"},
      {"first row bad", {0, 5, -1}, 1, "graph engine failed: database returned an invalid node ID"},
      {"middle row bad, later rows never read",
       {4, -2, 0, 6},
       2,
       "graph engine failed: database returned an invalid node ID"},
      {"last row bad", {4, 5, 0}, 3, "graph engine failed: database returned an invalid node ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    auto converted = convert_all(c.rows, [&](std::int64_t value) {
      ++calls;
      return stored_id<NodeId>(value);
    });
    EXPECT_EQ(calls, c.calls);
    std::string got;
    if (converted) {
      // The separator is added once got holds something, so {3, 1, 2} gives "3,1,2" and an empty
      // input leaves "", the expected text of the first case.
      for (const auto& id : *converted) got += (got.empty() ? "" : ",") + std::to_string(id.value());
    } else {
      got = converted.error().display();
    }
    EXPECT_EQ(got, c.result);
  }
  // The error is the first bad row's, not a later one's.
  auto mixed = convert_all(std::vector<std::int64_t>{1, 0, -1}, [](std::int64_t value) -> GraphResult<std::int64_t> {
    // In the table above every bad row yields the same text, so it cannot tell which row's error
    // was returned. Here the message carries the value: {1, 0, -1} must report "row 0", and "row
    // -1" would mean a later error had replaced the first.
    if (value <= 0) return std::unexpected(GraphError::internal(fmt::format("row {}", value)));
    return value;
  });
  EXPECT_EQ(failure_of(mixed), "graph engine failed: row 0");
}

class ScopeConditionTest : public testing::StoreTablesTest {
 protected:
  // Node ids (in id order) matching the condition, with ?1 a dummy so the
  // condition's own parameters start at ?2.
  std::string matching(const ReaderScope& scope, std::string_view alias = {}) {
    // group_concat over no rows is NULL, so COALESCE turns an empty selection into the "" the
    // cases expect. The aliased query joins nodes to itself on id, which puts each column name in
    // scope twice; a column the condition left unqualified would be ambiguous and the query would
    // fail.
    std::string sql = alias.empty() ? fmt::format(
                                          "SELECT COALESCE(group_concat(id),'') FROM (SELECT id FROM nodes WHERE ?1=1 "
                                          "AND {} ORDER BY id)",
                                          scope_condition(2))
                                    : fmt::format(
                                          "SELECT COALESCE(group_concat(id),'') FROM (SELECT {0}.id FROM nodes {0} "
                                          "JOIN nodes other ON other.id={0}.id WHERE ?1=1 AND {1} ORDER BY {0}.id)",
                                          alias, scope_condition(2, alias));
    // Values are bound in order: 1 to ?1, the project to ?2 and the thread to ?3, matching
    // scope_condition(2). The scope's interaction is not bound, so it cannot affect which rows are
    // selected.
    auto got = fetch_scalar<std::string>(*db, sql, 1, bind_value(scope.project), scope.thread.value());
    EXPECT_TRUE(got && *got) << failure_of(got);
    // Returning a text that is no id list makes the caller's comparison fail too, and avoids
    // dereferencing an empty result.
    return got && *got ? **got : "<error>";
  }
};

// The rows cross projects with threads so that a condition looking at the wrong column is caught.
// Project 5 has rows in threads 1 and 2, and each of those threads also has a projectless row: a
// project reader must see both project rows, a standalone reader just the projectless row of its
// own thread.
TEST_F(ScopeConditionTest, SelectsExactlyTheReadersRows) {
  std::int64_t project_row = interaction(5, 1);
  std::int64_t thread_row = interaction(std::nullopt, 1);
  std::int64_t other_thread = interaction(std::nullopt, 2);
  std::int64_t project_other_thread = interaction(5, 2);
  std::int64_t other_project = interaction(6, 1);
  std::int64_t imported = interaction(std::nullopt, 3);
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',3,'now')");
  // Joins in the order given, while the query sorts by id, so callers must list ids in ascending
  // order. Rows are listed here in the order they were inserted.
  auto ids = [](std::initializer_list<std::int64_t> list) {
    std::string out;
    for (auto id : list) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  };
  struct Case {
    const char* name;
    ReaderScope scope;
    std::string expected;
  } cases[] = {
      // A project reader addresses every row of its project, whatever the thread.
      {"project reader", testing::reader(5, 1, project_row), ids({project_row, project_other_thread})},
      {"project reader, other thread", testing::reader(5, 9, project_row), ids({project_row, project_other_thread})},
      {"other project", testing::reader(6, 2, other_project), ids({other_project})},
      {"unknown project", testing::reader(7, 1, project_row), ""},
      // Without a project, only the projectless rows of the reader's thread.
      {"standalone thread", testing::reader(std::nullopt, 1, thread_row), ids({thread_row})},
      {"another standalone thread", testing::reader(std::nullopt, 2, other_thread), ids({other_thread})},
      {"imported thread", testing::reader(std::nullopt, 3, imported), ids({imported})},
      {"empty thread", testing::reader(std::nullopt, 4, thread_row), ""},
  };
  // Taken by non-const reference because the imported flag is flipped in place. Each scope is
  // queried three times: plain, with an alias, and plain again with the flag inverted, all
  // expecting the same ids.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matching(c.scope), c.expected);
    EXPECT_EQ(matching(c.scope, "n"), c.expected);
    // Reads ignore the imported flag.
    c.scope.imported = !c.scope.imported;
    EXPECT_EQ(matching(c.scope), c.expected);
  }
}

}  // namespace storage_values_test
}  // namespace vostrek::graph::storage
