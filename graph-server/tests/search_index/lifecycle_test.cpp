// The steps both rebuilds share, each on real parts: a generation built in
// a temporary index directory, the graph store's blocking pool, the pointer
// file on disk.
#include "fixtures/canonical_index.h"
#include "graph_server/search_index/lifecycle.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/dodovad_index.h"
#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server::search_index {
namespace search_index_lifecycle_test {

namespace fs = std::filesystem;
using graph::SearchIndexComponent;
using graph::SearchIndexRebuildSnapshot;
using graph::SearchTarget;
using Snapshot = std::shared_ptr<const SearchIndexRebuildSnapshot>;
using namespace std::chrono_literals;

// Matched whole against what outcome() returns, so a change to the wording of this error or the
// next one fails the cases that name it.
constexpr std::string_view timed_out = "Dodovad canonical rebuild exceeded its 60 second deadline";
constexpr std::string_view pointer_changed = "active Dodovad generation changed during canonical rebuild";

SearchTarget project(std::int64_t id) { return SearchTarget::project(graph::ProjectId::unchecked(id)); }
SearchTarget thread(std::int64_t id) { return SearchTarget::thread(graph::ThreadId::unchecked(id)); }

// Reads the clock on each call, so every step gets the whole rebuild_time_limit from its own start
// instead of sharing one deadline across a test.
Deadline soon() { return std::chrono::steady_clock::now() + rebuild_time_limit; }

// Reduces a result to one string so that success and failure fit the same column of a case table.
// The value is dropped: a GraphResult<bool> holding false also reads "ok", so a test that cares
// about the answer must dereference the result as well.
template <class T>
std::string outcome(const graph::GraphResult<T>& result) {
  return result ? "ok" : testing::internal_text(result.error());
}

// Accepted targets are compared in their printed form, which is how "thread:+7" is seen to lose
// its sign and come back as "thread:7". The two long numbers straddle the int64 limit:
// 9223372036854775807 is the largest value and parses, one more overflows and is rejected. The
// kind is case-sensitive, and zero is refused with or without a sign.
TEST(ParseTarget, AcceptsOnlyAKnownKindWithAPositiveSignedNumber) {
  const struct {
    std::string_view text;
    std::optional<std::string> target;
  } cases[] = {
      {"project:7", "project:7"},
      {"thread:7", "thread:7"},
      {"thread:+7", "thread:7"},
      {"project:9223372036854775807", "project:9223372036854775807"},
      {"project:9223372036854775808", std::nullopt},
      {"thread:-1", std::nullopt},
      {"thread:-0", std::nullopt},
      {"project:0", std::nullopt},
      {"thread:", std::nullopt},
      {"thread:+", std::nullopt},
      {"thread:7a", std::nullopt},
      {"thread:a7", std::nullopt},
      {"thread: 7", std::nullopt},
      {"thread:7:8", std::nullopt},
      {"folder:7", std::nullopt},
      {"Project:7", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_target(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, c.target) << c.text;
  }
}

// The storage format is asked of the linked library, while the other four values are literals.
// Moving to another engine release or raising a contract number therefore has to be repeated here
// by hand.
TEST(ExpectedVersions, NameTheLinkedEngineAndTheIndexContract) {
  const graph::SearchIndexVersions expected{
      {SearchIndexComponent::engine, "lbug 0.14.3"},
      {SearchIndexComponent::storage_format, std::to_string(lbug::main::Version::getStorageVersion())},
      {SearchIndexComponent::vostrek_schema, "1"},
      {SearchIndexComponent::query_contract, "vostrek.graph-query 1"},
      {SearchIndexComponent::derived_index, "1"},
  };
  EXPECT_EQ(expected_versions(), expected);
}

// Helpers that return a value throw on failure, because GoogleTest's ASSERT macros only work in
// functions returning void; the exception still fails the running test. build() instead hands back
// the unopened result, so each test can assert on it and print the error.
class LifecycleSteps : public testing::CanonicalIndex {
 protected:
  fs::path new_generation() {
    auto generation = layout_.create_generation();
    if (!generation) throw std::runtime_error(generation.error().full());
    return *generation;
  }

  graph::GraphResult<std::shared_ptr<DodovadSearchIndex>> build(const fs::path& generation, Snapshot snapshot) {
    return run(build_generation(*db_, store_query_timeout, soon(), layout_, generation, std::move(snapshot)));
  }

  SearchInventory inventory(DodovadSearchIndex& index) {
    auto read = run(index.inventory());
    if (!read) throw std::runtime_error(read.error().display());
    return *read;
  }

  // Project 3 holds thread 5; thread 6 has a revision and nothing indexed.
  static Snapshot project_thread_snapshot() {
    // Three targets carry revisions but the only closure lists two of them, so thread 6 can show
    // up in the index through its revision alone.
    SearchIndexRebuildSnapshot snapshot;
    snapshot.revisions = {{project(3), 4}, {thread(5), 9}, {thread(6), 2}};
    snapshot.closures = {{.target = project(3),
                          .publication = testing::small_publication(10, 20, 30),
                          .targets = {project(3), thread(5)}}};
    return std::make_shared<const SearchIndexRebuildSnapshot>(std::move(snapshot));
  }
};

TEST_F(LifecycleSteps, AnEmptySnapshotBuildsTheSchemaAloneAndValidates) {
  const auto generation = new_generation();
  const auto empty = std::make_shared<const SearchIndexRebuildSnapshot>();
  auto built = build(generation, empty);
  ASSERT_TRUE(built) << built.error().display();
  // The first dereference opens the result, the second the shared pointer; the reference is good
  // only while built holds the index.
  auto& index = **built;

  EXPECT_EQ(index.epoch(), 0u);
  EXPECT_EQ(column(index.current_store(), "MATCH (n:Content) RETURN count(n)"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(index_revisions(index.current_store()).empty());
  EXPECT_TRUE(inventory(index).entries.empty());
  EXPECT_EQ(outcome(run(revisions_match(*built, empty, soon()))), "ok");
  // Asks again for the answer itself, since the line above shows only that the check ran without
  // an error.
  EXPECT_TRUE(*run(revisions_match(*built, empty, soon())));
}

TEST_F(LifecycleSteps, AProjectThreadsClosureIsWrittenOnceUnderBothTargets) {
  const auto generation = new_generation();
  const auto snapshot = project_thread_snapshot();
  auto built = build(generation, snapshot);
  ASSERT_TRUE(built) << built.error().display();
  auto& index = **built;

  // Every target's revision, the two threads' without content of their own.
  EXPECT_EQ(index_revisions(index.current_store()),
            (std::vector<std::string>{"project:3@4", "thread:5@9", "thread:6@2"}));
  // Two targets share the closure, yet each content id appears once; a copy per target would list
  // four rows.
  EXPECT_EQ(column(index.current_store(), "MATCH (n:Content) RETURN n.id"),
            (std::vector<std::string>{"content:10", "content:30"}));

  const auto physical = inventory(index);
  // Compares what is read back from the database with what is computed from the snapshot's
  // closures, without going through the index.
  EXPECT_EQ(physical, canonical_inventory(snapshot->closures));
  // Without this, two empty inventories would compare equal and the loop below would pass having
  // checked nothing.
  ASSERT_FALSE(physical.entries.empty());
  for (const auto& entry : physical.entries) {
    // Each entry is a JSON array whose element 2 lists the targets; both in one entry shows that
    // the membership is recorded together.
    EXPECT_EQ(nlohmann::json::parse(entry).at(2), nlohmann::json::array({"project:3", "thread:5"})) << entry;
  }
}

TEST_F(LifecycleSteps, RevisionsMatchOnlyTheExactSetOfTargetRevisions) {
  const auto snapshot = project_thread_snapshot();
  auto built = build(new_generation(), snapshot);
  ASSERT_TRUE(built) << built.error().display();

  // Copies the snapshot and swaps the revisions only. The closures stay equal to what was built,
  // so a mismatch can come from nothing but the revisions.
  const auto with_revisions = [&](graph::SearchIndexRevisions revisions) {
    auto changed = *snapshot;
    changed.revisions = std::move(revisions);
    return std::make_shared<const SearchIndexRebuildSnapshot>(std::move(changed));
  };
  // The last two cases keep three revisions, as in the index, so comparing counts would not tell
  // them apart: one changes thread 6 from 2 to 3, the other puts thread 8 in its place.
  const struct {
    std::string_view name;
    Snapshot against;
    bool matches;
  } cases[] = {
      {"the same", snapshot, true},
      {"index holds one too many", with_revisions({{project(3), 4}, {thread(5), 9}}), false},
      {"index lacks one", with_revisions({{project(3), 4}, {thread(5), 9}, {thread(6), 2}, {thread(7), 1}}), false},
      {"one other value", with_revisions({{project(3), 4}, {thread(5), 9}, {thread(6), 3}}), false},
      {"one other target", with_revisions({{project(3), 4}, {thread(5), 9}, {thread(8), 2}}), false},
  };
  for (const auto& c : cases) {
    auto matched = run(revisions_match(*built, c.against, soon()));
    // A mismatch is a successful result holding false, not an error, so the call must succeed in
    // every case before its answer is compared.
    ASSERT_TRUE(matched) << c.name << ": " << matched.error().display();
    EXPECT_EQ(*matched, c.matches) << c.name;
  }

  // Same revisions, different content.
  auto other_content = *snapshot;
  // Only the last argument moves, from 30 to 31, and the revisions are untouched, so the false
  // below has to come from comparing content.
  other_content.closures.front().publication = testing::small_publication(10, 20, 31);
  auto matched =
      run(revisions_match(*built, std::make_shared<const SearchIndexRebuildSnapshot>(other_content), soon()));
  ASSERT_TRUE(matched);
  EXPECT_FALSE(*matched);
}

TEST_F(LifecycleSteps, TheActivePointerMustStillNameTheExpectedGeneration) {
  const auto first = new_generation();
  const auto second = new_generation();
  enum class Pointer { none, first, second };
  const struct {
    std::string_view name;
    Pointer pointer;
    std::optional<fs::path> expected;
    std::string_view outcome;
  } cases[] = {
      {"still the one expected", Pointer::first, first, "ok"},
      {"removed while one was expected", Pointer::none, first, pointer_changed},
      {"another generation", Pointer::second, first, pointer_changed},
      {"none expected and none present", Pointer::none, std::nullopt, "ok"},
      {"one where none was expected", Pointer::first, std::nullopt, pointer_changed},
  };
  for (const auto& c : cases) {
    // The cases share one index directory, so each clears the pointer left by the one before.
    // Removing a file that is not there is no error, which covers the first case.
    fs::remove(layout_.pointer());
    if (c.pointer != Pointer::none) {
      auto published = layout_.publish(c.pointer == Pointer::first ? first : second);
      ASSERT_TRUE(published) << published.error().full();
    }
    EXPECT_EQ(outcome(run(require_unchanged_pointer(*db_, soon(), layout_, c.expected))), c.outcome) << c.name;
  }
}

TEST_F(LifecycleSteps, AStepPastTheDeadlineTimesOutAndItsLateResultIsDropped) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // A lambda coroutine's captures live in the lambda object, not in the coroutine frame. The Step
  // must therefore outlive the timeout, or the late store would go through a destroyed capture.
  Step<bool> slow = [finished]() -> boost::asio::awaitable<graph::GraphResult<bool>> {
    co_await vostrek::testing::sleep_for(300ms);
    finished->store(true);
    co_return true;
  };
  auto awaited = run(until<bool>(std::chrono::steady_clock::now() + 30ms, std::move(slow)));
  EXPECT_EQ(outcome(awaited), timed_out);
  // The step sleeps 300 ms against a 30 ms deadline, so a flag still unset shows that the wait
  // ended early and did not sit the step out.
  EXPECT_FALSE(finished->load());
  drain();  // the abandoned step runs to its end with nobody waiting
  EXPECT_TRUE(finished->load());

  // A deadline already past does not start the step.
  auto started = std::make_shared<std::atomic<bool>>(false);
  Step<bool> never = [started]() -> boost::asio::awaitable<graph::GraphResult<bool>> {
    started->store(true);
    co_return true;
  };
  EXPECT_EQ(outcome(run(until<bool>(std::chrono::steady_clock::now() - 1ms, std::move(never)))), timed_out);
  // Gives a step started by mistake the chance to run before the flag is read; otherwise the check
  // could pass too early.
  drain();
  EXPECT_FALSE(started->load());
}

TEST_F(LifecycleSteps, BlockingWorkPastTheDeadlineTimesOutAndFinishesUnobserved) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  BlockingWork<void> slow = [finished]() -> std::expected<void, ChainedError> {
    // Blocks its thread outright, unlike the coroutine sleep in the previous test, so the work
    // cannot be interrupted and must run to its end after the caller has its timeout.
    std::this_thread::sleep_for(300ms);
    finished->store(true);
    return {};
  };
  auto awaited = run(blocking_until(*db_, std::chrono::steady_clock::now() + 30ms, std::move(slow)));
  EXPECT_EQ(outcome(awaited), timed_out);
  EXPECT_FALSE(finished->load());
  // Bounds the polling at 10 s, so work that never finishes fails the expectation below instead of
  // hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!finished->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished->load());
  drain();

  // And the same step in time still answers.
  BlockingWork<fs::path> quick = [] { return std::expected<fs::path, ChainedError>(fs::path("kept")); };
  auto answered = run(blocking_until(*db_, soon(), std::move(quick)));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(*answered, fs::path("kept"));
}

// The two ways work can fail keep different prefixes. A returned ChainedError prints its context
// before its cause, giving "write it: disk full"; a thrown exception is turned into an error
// result carrying its what() text, and does not escape through run().
TEST_F(LifecycleSteps, BlockingWorkErrorsAndFaultsBecomeInternalErrors) {
  const struct {
    std::string_view name;
    BlockingWork<void> work;
    std::string_view outcome;
  } cases[] = {
      {"chained error",
       [] { return std::expected<void, ChainedError>(std::unexpect, ChainedError("disk full").context("write it")); },
       "search index failed: write it: disk full"},
      {"fault", []() -> std::expected<void, ChainedError> { throw std::runtime_error("boom"); },
       "search lifecycle worker failed: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(blocking_until(*db_, soon(), c.work))), c.outcome) << c.name;
  }
}

}  // namespace search_index_lifecycle_test
}  // namespace vostrek::graph_server::search_index
