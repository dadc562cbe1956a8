// The background rebuild on a serving index over a real graph store: what a
// run leaves in the index directory, SQLite and the serving store, and how
// it meets writes and a pointer that move while it builds.
#include "fixtures/canonical_index.h"
#include "graph_server/search_index/rebuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/store_file.h"
#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server::search_index {
namespace search_index_rebuild_test {

namespace fs = std::filesystem;
using graph::SearchTarget;
using testing::read_rows;
using testing::write_sql;
using namespace std::chrono_literals;

SearchTarget thread(std::int64_t id) { return SearchTarget::thread(graph::ThreadId::unchecked(id)); }

class BackgroundRebuild : public testing::CanonicalIndex {
 protected:
  // Opens the index over what is authored so far and lets the graph core
  // publish into it.
  void start_serving() {
    index_ = opened();
    serve(index_);
    served_ = active().value();
  }

  boost::asio::awaitable<graph::GraphResult<void>> rebuild() {
    return rebuild_in_background(layout_, *db_, index_, store_query_timeout, expected_versions(), served_);
  }

  // Thread 1 waits for the rebuild, and what the last receipt wrote is made
  // old so that a new one shows; `more` is SQL run with it.
  void mark_one_and_age_receipt(const std::string& more) {
    index_->mark_rebuilding({thread(1)});
    write_sql(database(), "UPDATE search_index_targets SET updated_at='2000-01-01 00:00:00';" + more);
  }

  // background_rebuild as opening starts it, to its end.
  void run_to_end() {
    auto finished = [](boost::asio::awaitable<void> run) -> boost::asio::awaitable<bool> {
      co_await std::move(run);
      co_return true;
    };
    run(finished(background_rebuild(layout_, *db_, index_, store_query_timeout, expected_versions(), served_)));
  }

  SearchInventory inventory() {
    auto read = run(index_->inventory());
    if (!read) throw std::runtime_error(read.error().display());
    return *read;
  }

  void expect_serves_canonical() {
    EXPECT_EQ(index_revisions(index_->current_store()), recorded_revisions());
    EXPECT_EQ(inventory(), canonical_inventory(snapshot().closures));
  }

  // Waits on the io_context until the rebuild has created a generation
  // beside the serving one; answers its name.
  boost::asio::awaitable<std::string> rebuild_generation() {
    for (;;) {
      auto now = names(layout_.generations());
      now.erase(served_.filename().string());
      if (!now.empty()) co_return *now.begin();
      co_await vostrek::testing::sleep_for(1ms);
    }
  }

  std::shared_ptr<DodovadSearchIndex> index_;
  fs::path served_;
};

TEST_F(BackgroundRebuild, ASuccessfulRunSwitchesTheServingIndexToTheNewGeneration) {
  answered(1, std::nullopt);
  answered(4, 2);
  start_serving();
  const auto old_store = index_->current_store();
  mark_one_and_age_receipt("DELETE FROM search_index_versions;");

  run_to_end();

  EXPECT_EQ(index_->target_readiness(thread(1)), SearchTargetReadiness::ready);
  EXPECT_FALSE(index_->rebuilding());
  const auto generation = active().value();
  EXPECT_NE(generation, served_);
  EXPECT_EQ(names(layout_.generations()), std::set<std::string>{generation.filename().string()});
  EXPECT_EQ(names(layout_.quarantine()), std::set<std::string>{served_.filename().string()});
  EXPECT_EQ(names(layout_.rollback()), std::set<std::string>{served_.filename().string()});
  EXPECT_NE(index_->current_store(), old_store);
  EXPECT_EQ(read_rows(database(), "SELECT count(*) FROM search_index_versions"), std::vector<std::string>{"5"});
  EXPECT_EQ(read_rows(database(), "SELECT count(*) FROM search_index_targets WHERE updated_at < '2001'"),
            std::vector<std::string>{"0"});
  expect_serves_canonical();

  // Later publications go to the new store.
  answered(7, std::nullopt);
  expect_serves_canonical();
}

TEST_F(BackgroundRebuild, AWriteCommittedDuringTheBuildStartsTheAttemptOver) {
  for (std::int64_t thread = 1; thread <= 4; ++thread)
    answered(thread, thread % 2 == 0 ? std::optional(thread) : std::nullopt);
  start_serving();
  const auto late = draft(9, std::nullopt);

  std::optional<graph::GraphResult<void>> rebuilt;
  std::optional<graph::GraphResult<void>> written;
  std::set<std::string> seen;
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> { rebuilt.emplace(co_await rebuild()); });
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> {
    co_await rebuild_generation();
    written.emplace(co_await advance(late));
  });
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> {
    while (!rebuilt) {
      for (const auto& name : names(layout_.generations())) seen.insert(name);
      co_await vostrek::testing::sleep_for(1ms);
    }
  });
  drain();

  ASSERT_TRUE(rebuilt && written);
  ASSERT_TRUE(*rebuilt) << rebuilt->error().display();
  ASSERT_TRUE(*written) << written->error().display();
  // The serving generation, the stale attempt's and the one published.
  EXPECT_GE(seen.size(), 3u);
  const auto generation = active().value();
  EXPECT_NE(generation, served_);
  EXPECT_EQ(names(layout_.generations()), std::set<std::string>{generation.filename().string()});
  EXPECT_EQ(snapshot().closures.size(), 5u);
  expect_serves_canonical();
}

TEST_F(BackgroundRebuild, APointerReplacedDuringTheBuildFailsTheRunAndRemovesItsGeneration) {
  answered(1, std::nullopt);
  start_serving();
  const auto old_store = index_->current_store();

  std::optional<graph::GraphResult<void>> rebuilt;
  std::string built;
  std::optional<fs::path> other;
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> { rebuilt.emplace(co_await rebuild()); });
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> {
    built = co_await rebuild_generation();
    // Another process publishes a generation of its own.
    auto created = layout_.create_generation();
    if (!created) throw std::runtime_error(created.error().full());
    if (auto published = layout_.publish(*created); !published) throw std::runtime_error(published.error().full());
    other = *created;
  });
  drain();

  ASSERT_TRUE(rebuilt);
  ASSERT_FALSE(*rebuilt);
  EXPECT_EQ(testing::internal_text(rebuilt->error()), "active Dodovad generation changed during canonical rebuild");
  ASSERT_TRUE(other);
  EXPECT_EQ(active(), other);
  EXPECT_FALSE(fs::exists(layout_.generations() / built));
  EXPECT_EQ(index_->current_store(), old_store);
  EXPECT_FALSE(fs::exists(layout_.quarantine()));
}

TEST_F(BackgroundRebuild, WritesThatNeverStopFailTheRunAtItsDeadlineWhileTheOldStoreServes) {
  answered(1, std::nullopt);
  start_serving();
  const auto old_store = index_->current_store();

  std::optional<graph::GraphResult<void>> rebuilt;
  std::optional<graph::GraphError> refused;
  int written = 0;
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> {
    rebuilt.emplace(
        co_await rebuild_in_background(layout_, *db_, index_, store_query_timeout, expected_versions(), served_, 2s));
  });
  // Every attempt's build sees a new thread answered, so none is ever current.
  vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> {
    for (std::int64_t next = 100; !rebuilt && !refused; ++next) {
      auto advanced = co_await advance(co_await drafting(next, std::nullopt));
      if (!advanced) refused = std::move(advanced.error());
      ++written;
    }
  });
  drain();

  ASSERT_FALSE(refused) << refused->display();
  ASSERT_TRUE(rebuilt);
  ASSERT_FALSE(*rebuilt);
  // Where the deadline falls decides the text: a wait or a file step gives
  // the rebuild's own, a job queued too late the store's, and a statement
  // of the build that outlives the time left is stopped by the engine.
  using ::testing::EndsWith;
  using ::testing::Eq;
  EXPECT_THAT(
      testing::internal_text(rebuilt->error()),
      ::testing::AnyOf(Eq("Dodovad canonical rebuild exceeded its 60 second deadline"),
                       Eq("search index failed: the Dodovad operation deadline expired"), EndsWith(": Interrupted.")));
  EXPECT_GT(written, 1);
  EXPECT_EQ(active(), served_);
  EXPECT_EQ(index_->current_store(), old_store);
  EXPECT_FALSE(fs::exists(layout_.quarantine()));
  EXPECT_EQ(snapshot().closures.size(), static_cast<std::size_t>(written) + 1);
  // The old store took every write and still answers with all of them.
  expect_serves_canonical();
}

TEST_F(BackgroundRebuild, AReceiptThatFailsLeavesTheNewStoreServingAndSQLiteUnchanged) {
  answered(1, std::nullopt);
  answered(4, 2);
  start_serving();
  const auto old_store = index_->current_store();
  mark_one_and_age_receipt(
      "UPDATE search_index_versions SET version='older';"
      "CREATE TRIGGER refuse_receipt BEFORE UPDATE ON search_index_versions"
      " BEGIN SELECT RAISE(ABORT, 'receipt refused'); END;"
      "CREATE TRIGGER refuse_receipt_row BEFORE INSERT ON search_index_versions"
      " BEGIN SELECT RAISE(ABORT, 'receipt refused'); END;");
  const auto sqlite_rows = [this] {
    auto rows = read_rows(
        database(),
        "SELECT target_kind || ':' || target_id || '@' || revision || ' ' || updated_at FROM search_index_targets"
        " UNION ALL SELECT component || '=' || version FROM search_index_versions");
    std::ranges::sort(rows);
    return rows;
  };
  const auto before = sqlite_rows();

  run_to_end();

  EXPECT_EQ(index_->target_readiness(thread(1)), SearchTargetReadiness::rebuild_failed);
  EXPECT_FALSE(index_->rebuilding());
  // Nothing after the publication is undone: the new generation is active
  // and serves, the previous one is retained.
  const auto generation = active().value();
  EXPECT_NE(generation, served_);
  EXPECT_NE(index_->current_store(), old_store);
  EXPECT_EQ(names(layout_.quarantine()), std::set<std::string>{served_.filename().string()});
  EXPECT_EQ(names(layout_.rollback()), std::set<std::string>{served_.filename().string()});
  // The receipt rolled back whole: its target revisions too.
  EXPECT_EQ(sqlite_rows(), before);
  EXPECT_EQ(index_revisions(index_->current_store()), recorded_revisions());
}

TEST_F(BackgroundRebuild, AStoreWrittenBySeveralThreadsAndProjectsInInterleavedOrderRebuildsAndValidates) {
  start_serving();
  answered(1, 1);
  answered(2, std::nullopt);
  answered(3, 1);
  answered(1, 1);
  answered(4, 2);
  answered(2, std::nullopt);
  const auto written_live = inventory();
  const auto revisions_live = index_revisions(index_->current_store());
  ASSERT_EQ(revisions_live, recorded_revisions());
  ASSERT_EQ(written_live, canonical_inventory(snapshot().closures));

  auto rebuilt = run(rebuild());
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_NE(active(), served_);
  EXPECT_EQ(inventory(), written_live);
  EXPECT_EQ(index_revisions(index_->current_store()), revisions_live);
}

// Publications skip what their connection knows the index holds already;
// a rebuild serves another store, and what is published into it afterwards
// (into the same threads, some of it as it was) still leaves exactly what
// SQLite says.
TEST_F(BackgroundRebuild, PublicationsAfterARebuildLeaveTheIndexSQLiteDescribes) {
  start_serving();
  for (int round = 0; round < 2; ++round) {
    answered(1, 1);
    answered(2, std::nullopt);
    answered(1, 1);
  }
  expect_serves_canonical();

  auto rebuilt = run(rebuild());
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  expect_serves_canonical();
  for (int round = 0; round < 2; ++round) {
    answered(1, 1);
    answered(2, std::nullopt);
    answered(3, 1);
  }
  expect_serves_canonical();
}

}  // namespace search_index_rebuild_test
}  // namespace vostrek::graph_server::search_index
