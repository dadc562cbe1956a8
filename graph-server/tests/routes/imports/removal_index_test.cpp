// Removing an imported conversation from a real search index: the imported
// thread is published the way start-up publishes what SQLite holds (the
// index is rebuilt from the store), a native thread of the same project is
// published by its own advance, and the removal withdraws exactly the
// imported entries at the target's next revision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/canonical_index.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/imported_thread.h"
#include "graph/import/removal.h"

namespace vostrek::graph_server {
namespace routes_imports_removal_index_test {

class ImportRemovalIndex : public testing::CanonicalIndex {
 protected:
  void write_import(const vostrek::testing::ImportedThreadPlan& plan) {
    vostrek::testing::write_imported_thread(
        [&](const std::string& sql) { return testing::insert_row(database(), sql); },
        [&](const std::string& sql) { testing::write_sql(database(), sql); }, plan);
  }
  std::vector<std::string> titles(const std::shared_ptr<search_index::DodovadStore>& store) {
    return column(store, "MATCH (c:Content) RETURN c.title");
  }
};

TEST_F(ImportRemovalIndex, WithdrawsTheImportedEntriesAndKeepsTheProjectsOtherThreads) {
  write_import({.import_id = "import-1", .project = 7, .thread = 1});
  const auto index = opened();
  serve(index);
  answered(2, 7);
  // Read through the served store itself.
  const auto store = index->current_store();
  // Interaction nodes are indexed with their answers.
  ASSERT_EQ(titles(store), (std::vector<std::string>{"Answer in thread 2", "Imported alpha", "Imported beta",
                                                     "Imported question", "draw it"}));
  const auto before = index_revisions(store);

  auto removed = run(graph::import::remove_imported_conversation(*db_, "import-1"));
  ASSERT_TRUE(removed) << removed.error().display();

  EXPECT_EQ(titles(store), (std::vector<std::string>{"Answer in thread 2", "draw it"}));
  EXPECT_EQ(testing::read_rows(database(), "SELECT count(*) FROM nodes WHERE thread_id=1"),
            std::vector<std::string>{"0"});
  // The index and SQLite agree on the revision the withdrawal committed.
  const auto after = index_revisions(store);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, recorded_revisions());
  EXPECT_FALSE(index->canonical_commit_is_unknown(graph::SearchTarget::project(graph::ProjectId::unchecked(7))));

  // A second removal finds nothing and leaves the index alone.
  ASSERT_TRUE(run(graph::import::remove_imported_conversation(*db_, "import-1")));
  EXPECT_EQ(index_revisions(store), after);
}

}  // namespace routes_imports_removal_index_test
}  // namespace vostrek::graph_server
