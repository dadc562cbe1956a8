// One index write through the graph core's interface, on a real store on
// disk: what commit, rollback and a drop leave behind, the deadline, the
// epoch and the gate permit, and writes that keep working while the worker
// replaces its connection.
#include "graph_server/search_index/write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dodovad_index.h"

namespace vostrek::graph_server::search_index {
namespace search_index_write_test {

using namespace std::chrono_literals;
using graph::SearchTarget;
using testing::DodovadIndex;
using testing::small_publication;
using Begun = graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>;

// Each test write is begun for one of these two targets, while the fixture's apply publishes under
// both whichever one the write was begun for.
const SearchTarget project7 = SearchTarget::project(graph::ProjectId::unchecked(7));
const SearchTarget thread5 = SearchTarget::thread(graph::ThreadId::unchecked(5));

// GoogleTest builds the fixture anew for each test, so epochs, contents and revisions are counted
// from an index no other test has touched.
class IndexWrite : public ::testing::Test {
 protected:
  // A failed begin is recorded without ending the test and comes back as null: ASSERT cannot be
  // used in a function that returns a value.
  std::unique_ptr<graph::SearchIndexWrite> begin(SearchTarget target, graph::SearchIndexRevision revision) {
    auto begun = at.run(at.index->begin(target, revision));
    EXPECT_TRUE(begun) << begun.error().display();
    return begun ? std::move(*begun) : nullptr;
  }

  // The publication outlives the call: apply takes it by reference.
  graph::GraphResult<void> apply(graph::SearchIndexWrite& write, std::int64_t interaction) {
    // Three consecutive ids, of which the first and third show up as contents: interaction 10
    // gives 10, 11, 12 and is read back as content:10 and content:12.
    auto publication = small_publication(interaction, interaction + 1, interaction + 2);
    return at.run(write.apply(std::move(publication), {project7, thread5}));
  }

  // Outlives a write held in a test body, since the body's locals are destroyed before the
  // fixture's members.
  DodovadIndex at;
};

TEST_F(IndexWrite, CommitRecordsTheRevisionMovesTheEpochAndGivesTheGateBack) {
  auto write = begin(project7, 3);
  ASSERT_TRUE(write);
  // The permit is taken by begin, before anything is applied, and counts as one reader of the
  // gate.
  EXPECT_EQ(at.index->publication_gate().readers(), 1u);
  ASSERT_TRUE(apply(*write, 10));
  // Applying alone does not move the epoch; the commit does.
  EXPECT_EQ(at.index->epoch(), 0u);

  auto committed = at.run(write->commit());
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(*committed, 3u);
  EXPECT_EQ(at.index->epoch(), 1u);
  // Checked before the write is destroyed, so it is commit and not the destructor that gives the
  // permit back.
  EXPECT_EQ(at.index->publication_gate().readers(), 0u);
  write.reset();

  EXPECT_EQ(at.contents(), (std::vector<std::string>{"content:10", "content:12"}));
  // One row only: the publication also went to thread5, but the revision is recorded just for the
  // target given to begin.
  EXPECT_EQ(at.column("MATCH (r:IndexRevision) RETURN r.target + '@' + cast(r.revision, 'STRING')"),
            std::vector<std::string>{"project:7@3"});
  auto revision = at.run(at.index->revision(project7));
  ASSERT_TRUE(revision) << revision.error().display();
  EXPECT_EQ(*revision, std::optional<graph::SearchIndexRevision>(3));

  // A removal in a later write deletes what the publication wrote.
  write = begin(project7, 4);
  auto removed = small_publication(10, 11, 12);
  ASSERT_TRUE(at.run(write->remove(std::move(removed))));
  ASSERT_TRUE(at.run(write->commit()));
  EXPECT_EQ(at.contents(), std::vector<std::string>{});
  // A write that only removes moves the epoch as well, here from 1 to 2.
  EXPECT_EQ(at.index->epoch(), 2u);
}

// Both endings run on the same store and begin with the same revision, so whatever the first left
// behind would show up in the second.
TEST_F(IndexWrite, RollbackAndDropLeaveNothingAndNoTransactionOpen) {
  const char* const ends[] = {"rollback", "drop"};
  // Held as a std::string so that the comparison below is of text and not of pointers.
  for (const std::string end : ends) {
    SCOPED_TRACE(end);
    auto write = begin(thread5, 1);
    ASSERT_TRUE(write);
    ASSERT_TRUE(apply(*write, 20));
    if (end == "rollback") {
      auto rolled_back = at.run(write->rollback());
      EXPECT_TRUE(rolled_back) << rolled_back.error().display();
      EXPECT_EQ(at.index->publication_gate().readers(), 0u);
    }
    // For "drop" this destroys a write still open, and the destructor has to roll back and return
    // the permit. After "rollback" the permit is already back, and the count must stay at 0.
    write.reset();
    EXPECT_EQ(at.index->publication_gate().readers(), 0u);
    EXPECT_EQ(at.contents(), std::vector<std::string>{});
    EXPECT_EQ(at.index->epoch(), 0u);
    auto revision = at.run(at.index->revision(thread5));
    ASSERT_TRUE(revision);
    // A target without a commit is a successful read of nothing, not an error.
    EXPECT_EQ(*revision, std::nullopt);
  }
  // The connection holds no transaction: the next write begins and commits.
  auto write = begin(thread5, 1);
  ASSERT_TRUE(apply(*write, 20));
  ASSERT_TRUE(at.run(write->commit()));
  EXPECT_EQ(at.contents(), (std::vector<std::string>{"content:20", "content:22"}));
}

// The deadline is fixed once at begin and holds for each later call on the write, so one write can
// see an apply succeed and the next one fail.
TEST_F(IndexWrite, ACommitPastItsDeadlineWritesNothingAndItsDropRollsBack) {
  // Long enough for the first apply on a busy machine; the second starts past it.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  auto begun = at.run(at.index->begin_until(thread5, 1, deadline));
  ASSERT_TRUE(begun) << begun.error().display();
  auto write = std::move(*begun);
  ASSERT_TRUE(apply(*write, 30));
  std::this_thread::sleep_until(deadline + 50ms);

  auto applied = apply(*write, 40);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(),
            "graph engine failed: search index failed: the Dodovad operation deadline expired");
  auto committed = at.run(write->commit());
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().display(),
            "graph engine failed: search index failed: the Dodovad operation deadline expired");
  // Neither refused call ended the write, so its transaction is still there for the drop to roll
  // back.
  EXPECT_FALSE(static_cast<DodovadWrite&>(*write).finished());
  EXPECT_EQ(at.index->epoch(), 0u);

  write.reset();
  // Interaction 30 was applied in time, yet it goes too, because it was never committed.
  EXPECT_EQ(at.contents(), std::vector<std::string>{});
  auto next = begin(thread5, 1);
  ASSERT_TRUE(apply(*next, 50));
  ASSERT_TRUE(at.run(next->commit()));
  EXPECT_EQ(at.contents(), (std::vector<std::string>{"content:50", "content:52"}));
}

TEST_F(IndexWrite, AFailingStatementComesBackWithItsChainAndTheWriteCanStillRollBack) {
  auto write = begin(thread5, 1);
  ASSERT_TRUE(write);
  // The engine refuses a second BEGIN on the connection and rolls back.
  auto second = at.run(at.index->begin(thread5, 2));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().display().starts_with(
      "graph engine failed: search index failed: Dodovad statement failed: BEGIN TRANSACTION: "))
      << second.error().display();
  // One reader, not two: the refused begin kept no permit, and the first write still has its own.
  EXPECT_EQ(at.index->publication_gate().readers(), 1u);
  (void)at.run(write->rollback());
  write.reset();
  EXPECT_EQ(at.index->publication_gate().readers(), 0u);
}

TEST(IndexWriteRenewal, WritesKeepWorkingWhileTheWorkerReplacesItsConnection) {
  auto options = DodovadIndex::small_options();
  // Set very low so that the connection is replaced many times within a few writes.
  options.prepares_per_connection = 2;
  DodovadIndex at(options);
  constexpr int writes = 12;
  for (int i = 1; i <= writes; ++i) {
    SCOPED_TRACE(i);
    auto begun = at.run(at.index->begin(thread5, static_cast<graph::SearchIndexRevision>(i)));
    ASSERT_TRUE(begun) << begun.error().display();
    auto write = std::move(*begun);
    // Ids a hundred apart never overlap between passes, so each pass adds two contents: after the
    // third, the count is 6.
    auto publication = small_publication(100 * i, 100 * i + 1, 100 * i + 2);
    auto applied = at.run(write->apply(std::move(publication), {thread5}));
    ASSERT_TRUE(applied) << applied.error().display();
    auto committed = at.run(write->commit());
    ASSERT_TRUE(committed) << committed.error().display();
    // A read prepared anew counts toward the connection's renewal.
    EXPECT_EQ(at.column("MATCH (n:Content) RETURN count(n)"), std::vector<std::string>{std::to_string(2 * i)});
  }
  // The reads alone prepare once per pass, so 12 passes at two prepares per connection need at
  // least 6 connections. Other prepares can only add to that, hence a lower bound.
  EXPECT_GE(at.store->connections_opened(), static_cast<std::uint64_t>(writes / 2));
  auto revision = at.run(at.index->revision(thread5));
  ASSERT_TRUE(revision) << revision.error().display();
  EXPECT_EQ(*revision, std::optional<graph::SearchIndexRevision>(writes));
  // One step per commit: replacing the connection neither resets the epoch nor moves it.
  EXPECT_EQ(at.index->epoch(), static_cast<std::uint64_t>(writes));
}

}  // namespace search_index_write_test
}  // namespace vostrek::graph_server::search_index
