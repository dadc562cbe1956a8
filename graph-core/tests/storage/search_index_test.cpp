/*
 * Checks how search revisions and personal presentation attachments are written to and read from
 * SQLite, each test using the database of its fixture. The search tests write through
 * record_revision and read back through revision and revisions, while damaged rows go in by raw
 * SQL or straight into convert_revisions. The presentation test inserts its rows by hand, reads
 * the attachment row and hands it to check_attached_closure. Failures are compared as whole texts,
 * so rewording an error message breaks these tests.
 */
#include "graph/storage/sqlite/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "graph/search_index.h"

#include "graph/storage/sqlite/personal_presentation.h"
#include "fixtures/store_tables.h"

namespace vostrek::graph::storage {
namespace storage_search_index_test {

using testing::failure_of;

class StoreSearchIndexTest : public testing::StoreTablesTest {};

TEST_F(StoreSearchIndexTest, RecordingTwiceKeepsOneRowWithTheLaterRevision) {
  auto thread = StoredSearchTarget::thread(ThreadId::unchecked(4));
  auto project = StoredSearchTarget::project(ProjectId::unchecked(2));
  auto none = search_index::revision(*db, thread);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(search_index::record_revision(*db, thread, 3));
  // Plants a known timestamp, so that the check below can tell whether the second recording also
  // renews updated_at and not just the revision.
  sql("UPDATE search_index_targets SET updated_at='old'");
  ASSERT_TRUE(search_index::record_revision(*db, thread, 5));
  ASSERT_TRUE(search_index::record_revision(*db, project, 1));
  EXPECT_EQ(search_index::revision(*db, thread).value(), 5u);
  EXPECT_EQ(search_index::revision(*db, project).value(), 1u);
  auto statement =
      db->query("SELECT COUNT(*) AS n, MIN(updated_at) AS t FROM search_index_targets WHERE target_kind='thread'");
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get<std::int64_t>("n").value(), 1);
  EXPECT_NE((*row)->get<std::string>("t").value(), "old");

  auto all = search_index::revisions(*db);
  ASSERT_TRUE(all) << failure_of(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, project);  // "project" sorts before "thread"
  EXPECT_EQ((*all)[1].second, 5u);
}

TEST_F(StoreSearchIndexTest, DamagedRevisionsAreInternal) {
  // A stored revision of 0 must fail the read. It may not pass for the empty optional that a
  // target without a row gives.
  damaged("INSERT INTO search_index_targets VALUES ('thread',9,0,'now')");
  EXPECT_EQ(failure_of(search_index::revision(*db, StoredSearchTarget::thread(ThreadId::unchecked(9)))),
            "graph engine failed: database returned an invalid search revision");
  // Each row breaks one field and keeps the others valid, so the expected text shows which check
  // refused it: id 0, id -1, a kind with a capital letter, and revision -3.
  struct Case {
    SearchRevisionRow row;
    const char* expected;
  } cases[] = {
      {{"thread", 0, 1}, "graph engine failed: database returned an invalid search thread"},
      {{"project", -1, 1}, "graph engine failed: database returned an invalid search project"},
      {{"Thread", 1, 1}, "graph engine failed: database returned an invalid search target kind"},
      {{"project", 1, -3}, "graph engine failed: database returned an invalid search revision"},
  };
  for (const auto& c : cases) {
    // The bad row ends the list even after good ones.
    EXPECT_EQ(failure_of(convert_revisions({{"thread", 1, 1}, c.row})), c.expected);
  }
}

TEST_F(StoreSearchIndexTest, GraphTargetsRoundTripThroughTheStoredRows) {
  // Recorded out of order; the store's ORDER BY must agree with SearchTarget's ordering.
  std::vector<SearchTarget> targets = {
      SearchTarget::thread(ThreadId::unchecked(2)), SearchTarget::project(ProjectId::unchecked(9)),
      SearchTarget::thread(ThreadId::unchecked(1)), SearchTarget::project(ProjectId::unchecked(3))};
  // The post-increment below gives the targets revisions 10 to 13 in list order, so targets[1],
  // project 9, must read back as 11.
  SearchIndexRevision revision = 10;
  for (const auto& target : targets) {
    EXPECT_EQ(target.kind_text(), to_stored(target).kind_text());
    EXPECT_EQ(from_stored(to_stored(target)), target);
    ASSERT_TRUE(search_index::record_revision(*db, to_stored(target), revision++));
  }
  EXPECT_EQ(search_index::revision(*db, to_stored(targets[1])).value(), std::optional<SearchIndexRevision>(11));
  auto all = search_index::revisions(*db);
  ASSERT_TRUE(all) << failure_of(all);
  std::vector<SearchTarget> read_back;
  for (const auto& [stored, recorded] : *all) read_back.push_back(from_stored(stored));
  // Sorting gives project 3, project 9, thread 1, thread 2. Only the expected list is sorted;
  // sorting read_back as well would hide a wrong order from the store.
  std::ranges::sort(targets);
  EXPECT_EQ(read_back, targets);
  auto kinds = db->query(
      "SELECT group_concat(target_kind) AS k FROM "
      "(SELECT target_kind FROM search_index_targets ORDER BY target_kind,target_id)");
  auto row = kinds->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get<std::string>("k").value(), "project,project,thread,thread");
}

class StorePresentationTest : public testing::StoreTablesTest {};

TEST_F(StorePresentationTest, AttachmentRowIsCheckedAndComparedWithItsVersion) {
  std::int64_t asker = interaction(std::nullopt, 1);
  // An interaction without an attachment is a success holding an empty optional, which callers
  // must tell apart from a failed read.
  auto none = personal_presentation_attachment_row(*db, NodeId::unchecked(asker));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::int64_t version = interaction(std::nullopt, 2);
  std::int64_t root = layer(std::nullopt, 2, "accepted", version, "root");
  // The placeholders are {0} the version interaction, {1} its root layer and {2} the asking
  // interaction. The attachment repeats the root of the version, which is what the closure checks
  // below compare against.
  sql(
      fmt::format("INSERT INTO personal_presentation_profiles VALUES (2);"
                  "INSERT INTO personal_presentation_versions(version_interaction_node_id,profile_thread_id,"
                  "root_layer_id) VALUES ({0},2,{1});"
                  "INSERT INTO personal_presentation_attachments VALUES ({2},{0},{1})",
                  version, root, asker));
  auto attached = personal_presentation_attachment_row(*db, NodeId::unchecked(asker));
  ASSERT_TRUE(attached && *attached) << failure_of(attached);
  EXPECT_EQ((*attached)->version_interaction_node_id.value(), version);
  EXPECT_TRUE(check_attached_closure(**attached, LayerId::unchecked(root)));
  // No root at all and a root with another id are separate failures: the empty optional reports a
  // missing graph, root + 1 a mismatch with the version.
  EXPECT_EQ(failure_of(check_attached_closure(**attached, std::nullopt)),
            "graph engine failed: attached personal presentation graph is missing");
  EXPECT_EQ(failure_of(check_attached_closure(**attached, LayerId::unchecked(root + 1))),
            "graph engine failed: attached personal presentation root no longer matches its immutable version");

  // Row 900 has version 0. Row 901 has the valid version 1 with root -1, so that its read gets
  // past the version check and fails on the root.
  damaged("INSERT INTO personal_presentation_attachments VALUES (900,0,1),(901,1,-1)");
  EXPECT_EQ(failure_of(personal_presentation_attachment_row(*db, NodeId::unchecked(900))),
            "graph engine failed: database returned an invalid preference version ID");
  EXPECT_EQ(failure_of(personal_presentation_attachment_row(*db, NodeId::unchecked(901))),
            "graph engine failed: database returned an invalid preference root layer ID");
}

}  // namespace storage_search_index_test
}  // namespace vostrek::graph::storage
