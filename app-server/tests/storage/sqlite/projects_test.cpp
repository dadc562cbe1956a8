/*
 * Checks how project rows are inserted, looked up, grouped and decoded, calling the storage
 * functions directly on the fixture's open connection. Rows enter through insert_or_get_project,
 * and membership in a group is then set by a plain UPDATE of group_project_id. The tests read the
 * same table in two ways: as top-level projects carrying their direct members as aliases, and as a
 * flat list of every row. The unique path is what makes a repeated insert return the stored row.
 */
#include "app_server/storage/sqlite/projects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/statement.h"
#include "testing/temp_dir.h"
#include "opened_store.h"

namespace product_projects_test {

using vostrek::app_server::product::Project;
using vostrek::app_server::product::ProjectAlias;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
namespace projects = vostrek::app_server::storage::sqlite::projects;

class ProjectsTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  // For paths not yet in the table: a repeated path would return the old row with inserted false
  // and fail the expectation here.
  Project insert(std::string_view name, std::string_view path, std::string_view time) {
    auto inserted = projects::insert_or_get_project(*connection, name, path, time);
    EXPECT_TRUE(inserted) << inserted.error().display();
    EXPECT_TRUE(inserted->inserted);
    return inserted->project;
  }

  // Makes member a direct member of head by pointing its group_project_id at head's id. Nothing
  // here stops head from being a member itself, which the nested case relies on.
  void group(const Project& member, const Project& head) {
    auto grouped = connection->execute("UPDATE projects SET group_project_id = ?1 WHERE id = ?2", head.id, member.id);
    ASSERT_TRUE(grouped) << grouped.error().text();
  }
};

// No rows is a success with an empty list, and a path without a row is a success with an empty
// optional.
TEST_F(ProjectsTest, AnEmptyTableReadsEmpty) {
  auto listed = projects::fetch_projects(*connection);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto all = projects::all_projects(*connection);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto found = projects::project_by_path(*connection, "/work/app");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

TEST_F(ProjectsTest, AnInsertReturnsTheRowAndASecondOneForThePathReturnsItUnchanged) {
  const Project app = insert("app", "/work/app", "1700000000000");
  EXPECT_EQ(app, (Project{app.id, "app", "/work/app", {}, "1700000000000", "1700000000000"}));
  EXPECT_GT(app.id, 0);

  // The second call offers a new name and a later time, and both are dropped: the row still says
  // "app" and 1700000000000.
  auto again = projects::insert_or_get_project(*connection, "another name", "/work/app", "1800000000000");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->project, app);

  auto by_id = projects::project_by_id(*connection, app.id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, app);

  // Paths compare as exact text.
  for (std::string_view other : {"/work/app/", "/work/App", "/work/app "}) {
    // A trailing slash, a different case and a trailing space each miss, so callers have to pass
    // the path exactly as it was stored.
    auto found = projects::project_by_path(*connection, other);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value()) << other;
  }
  auto all = projects::all_projects(*connection);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ProjectsTest, AStatementThatRepeatsAPathIsRefused) {
  insert("app", "/work/app", "1700000000000");
  // Bypasses insert_or_get_project to show that the table itself keeps paths unique, whatever
  // statement writes them.
  auto repeated = connection->execute(
      "INSERT INTO projects (name, path, created_at, updated_at) VALUES ('copy', '/work/app', '1', '1')");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("UNIQUE constraint failed: projects.path"), std::string::npos);
}

// "later" is inserted first but created at ...200 against ...100, so the top-level list follows
// the creation time and not the id. The two members are grouped in reverse, yet the aliases come
// back first_member, second_member.
TEST_F(ProjectsTest, TopLevelProjectsListTheirDirectMembersAsAliases) {
  const Project later = insert("later", "/work/later", "1700000000200");
  const Project earlier = insert("earlier", "/work/earlier", "1700000000100");
  const Project first_member = insert("member", "/work/later-worktree", "1700000000300");
  const Project second_member = insert("member two", "/work/later-other", "1700000000400");
  const Project nested = insert("nested", "/work/nested", "1700000000500");
  group(second_member, later);
  group(first_member, later);
  group(nested, first_member);

  auto listed = projects::fetch_projects(*connection);
  ASSERT_TRUE(listed) << listed.error().display();
  // Five rows give two entries. "nested" belongs to a member rather than to a top-level project,
  // so it appears neither as an entry nor among the aliases of "later".
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], earlier);
  EXPECT_EQ((*listed)[1].id, later.id);
  EXPECT_EQ((*listed)[1].aliases, (std::vector<ProjectAlias>{{first_member.id, "/work/later-worktree"},
                                                             {second_member.id, "/work/later-other"}}));

  auto all = projects::all_projects(*connection);
  ASSERT_TRUE(all);
  std::vector<std::int64_t> ids;
  for (const auto& project : *all) {
    EXPECT_TRUE(project.aliases.empty());
    ids.push_back(project.id);
  }
  // The flat list goes by id, here the order of insertion, and leaves the aliases empty even for a
  // project that has members.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{later.id, earlier.id, first_member.id, second_member.id, nested.id}));
}

TEST_F(ProjectsTest, ARowThatDoesNotDecodeIsADatabaseError) {
  // The null stands where the name belongs; the other four columns are readable.
  auto statement = connection->query("SELECT 1, NULL, '/p', '1', '1'");
  ASSERT_TRUE(statement);
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  auto project = projects::project_from_row(**row);
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().kind(), StorageError::Kind::database);
}

}  // namespace product_projects_test
