// Proves the embedded graph database links and answers a parameterised
// query, and pins an engine fault that the search lowering works around.
#include <lbug.hpp>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace search_index_lbug_link_test {

using vostrek::testing::TempDir;

TEST(LbugLink, PreparedStatementRoundTrip) {
  TempDir dir("vostrek-lbug");
  lbug::main::Database db((dir / "index").string());
  lbug::main::Connection conn(&db);

  auto created = conn.query("CREATE NODE TABLE Item(id INT64, title STRING, PRIMARY KEY(id))");
  ASSERT_TRUE(created->isSuccess()) << created->getErrorMessage();

  auto insert = conn.prepare("CREATE (:Item {id: $id, title: $title})");
  ASSERT_TRUE(insert->isSuccess()) << insert->getErrorMessage();
  EXPECT_FALSE(insert->isReadOnly());
  for (int64_t i = 1; i <= 3; ++i) {
    auto r = conn.execute(insert.get(), std::make_pair(std::string("id"), i),
                          std::make_pair(std::string("title"), std::string("item ") + std::to_string(i)));
    ASSERT_TRUE(r->isSuccess()) << r->getErrorMessage();
  }

  auto select = conn.prepare("MATCH (n:Item) WHERE n.id >= $min RETURN n.id, n.title ORDER BY n.id");
  ASSERT_TRUE(select->isSuccess()) << select->getErrorMessage();
  EXPECT_TRUE(select->isReadOnly());
  auto rows = conn.execute(select.get(), std::make_pair(std::string("min"), int64_t{2}));
  ASSERT_TRUE(rows->isSuccess()) << rows->getErrorMessage();

  std::vector<std::pair<int64_t, std::string>> seen;
  while (rows->hasNext()) {
    auto tuple = rows->getNext();
    seen.emplace_back(tuple->getValue(0)->getValue<int64_t>(), tuple->getValue(1)->getValue<std::string>());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int64_t, std::string>{2, "item 2"}));
  EXPECT_EQ(seen[1], (std::pair<int64_t, std::string>{3, "item 3"}));
  EXPECT_EQ(lbug::main::Version::getVersion(), std::string("0.14.3"));
}

// A CASE whose condition is a bare boolean property answers wrong over a
// batch of relationships that no filter has narrowed: rows straight from
// the scan, as here, or read back from a materialised table, as the
// engine plans a search statement whenever memberships are at least as
// many as Content nodes. The THEN value comes out for the first row
// alone, the others read null or that row's value, and when the flag is
// false for one row, every column comes back with rows repeated or lost.
// The flag compared with true, or as a WHERE condition, answers right;
// the search lowering writes the comparison inside CASE. When the bare
// form answers right, the comparison may go.
TEST(LbugCase, ABareBooleanConditionSelectsWrongRowsAndAComparedOneRightOnes) {
  TempDir dir("vostrek-lbug");
  lbug::main::Database db((dir / "index").string());
  lbug::main::Connection conn(&db);
  for (const std::string statement :
       {"CREATE NODE TABLE L(id STRING, PRIMARY KEY(id))", "CREATE NODE TABLE C(id STRING, PRIMARY KEY(id))",
        "CREATE REL TABLE R(FROM L TO C, k INT64, x DOUBLE, flag BOOL)", "CREATE (:L {id: 'l'})",
        "UNWIND range(0, 3) AS i CREATE (:C {id: 'c' + cast(i, 'STRING')})",
        "MATCH (l:L), (c:C) WITH l, c, cast(substring(c.id, 2, 1), 'INT64') AS k "
        "CREATE (l)-[:R {k: k, x: 0.25 * (k + 1), flag: k <> 1}]->(c)"}) {
    auto done = conn.query(statement);
    ASSERT_TRUE(done->isSuccess()) << statement << ": " << done->getErrorMessage();
  }
  const auto rows = [&conn](const std::string& projection) {
    auto result = conn.query("MATCH (:L)-[r:R]->(:C) RETURN " + projection);
    EXPECT_TRUE(result->isSuccess()) << result->getErrorMessage();
    std::vector<std::string> out;
    while (result->isSuccess() && result->hasNext()) {
      auto tuple = result->getNext();
      std::string line;
      for (std::size_t i = 0; i < result->getNumColumns(); ++i) {
        const auto* value = tuple->getValue(i);
        line += (i == 0 ? "" : "|") + (value->isNull() ? std::string("null") : value->toString());
      }
      out.push_back(std::move(line));
    }
    std::ranges::sort(out);
    return out;
  };
  const std::vector<std::string> right{"0|0.250000", "1|null", "2|0.750000", "3|1.000000"};
  EXPECT_EQ(rows("r.k, CASE WHEN r.flag = true THEN r.x ELSE NULL END"), right);
  EXPECT_EQ(rows("r.k, CASE WHEN r.x > 0.0 AND r.flag THEN r.x ELSE NULL END"), right);
  EXPECT_NE(rows("r.k, CASE WHEN r.flag THEN r.x ELSE NULL END"), right);

  auto filtered = conn.query("MATCH (:L)-[r:R]->(:C) WHERE r.flag RETURN r.k ORDER BY r.k");
  ASSERT_TRUE(filtered->isSuccess()) << filtered->getErrorMessage();
  std::vector<std::int64_t> kept;
  while (filtered->hasNext()) kept.push_back(filtered->getNext()->getValue(0)->getValue<std::int64_t>());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{0, 2, 3}));
}

}  // namespace search_index_lbug_link_test
