// The background rebuild on a serving index over a real graph store: what a
// run leaves in the index directory, SQLite and the serving store, and how
// it meets writes and a pointer that move while it builds.
#include "fixtures/canonical_index.h"
#include "graph_server/search_index/rebuild.h"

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
namespace {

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
  index_->mark_rebuilding({thread(1)});
  write_sql(database(),
            "UPDATE search_index_targets SET updated_at='2000-01-01 00:00:00';"
            "DELETE FROM search_index_versions;");

  auto finished = [](boost::asio::awaitable<void> run) -> boost::asio::awaitable<bool> {
    co_await std::move(run);
    co_return true;
  };
  run(finished(background_rebuild(layout_, *db_, index_, store_query_timeout, expected_versions(), served_)));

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

}  // namespace
}  // namespace vostrek::graph_server::search_index
