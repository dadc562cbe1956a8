// Proves the embedded graph database links and answers a parameterised query.
#include <lbug.hpp>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace search_index_lbug_link_test
