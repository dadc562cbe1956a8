// Opening the index at start-up against a real graph store with authored
// completions: one case per decision that matters, each read back from the
// index directory, SQLite and the store that serves.
#include "fixtures/canonical_index.h"
#include "graph_server/search_index/reconcile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/store_file.h"
#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/search_index.h"
#include "graph_server/search_index/statements.h"

namespace vostrek::graph_server::search_index {
namespace search_index_reconcile_test {

namespace fs = std::filesystem;
using graph::SearchTarget;
using testing::read_rows;
using testing::write_sql;
using namespace std::chrono_literals;

// Opens the index over a real store, changes one thing between openings, and checks which way the
// next opening goes: serve the same generation, rebuild before returning, serve while rebuilding
// in the background, or fail. Most cases use open_and_close() to leave a generation on disk, alter
// SQLite, the pointer or the store, and open again. State that the opening itself must produce is
// checked before drain(), which runs the remaining background work; what that work leaves is
// checked after it.
SearchTarget thread(std::int64_t id) { return SearchTarget::thread(graph::ThreadId::unchecked(id)); }

// Gives the same "component=version" text and sort order as version_rows(), so the two vectors can
// be compared whatever order the rows came in.
std::vector<std::string> expected_version_rows() {
  std::vector<std::string> out;
  for (const auto& [component, version] : expected_versions()) {
    out.push_back(std::string(graph::component_text(component)) + "=" + version);
  }
  std::ranges::sort(out);
  return out;
}

// Replaces the whole content; binary mode keeps the newline that ends a pointer as it is on every
// platform. Empty content still creates the file.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class OpenReconciled : public testing::CanonicalIndex {
 protected:
  void SetUp() override {
    CanonicalIndex::SetUp();
    // These two completions record exactly two targets, thread:1 and project:3. Thread 5 belongs
    // to project 3 and gets no thread target of its own.
    answered(1, std::nullopt);
    answered(5, 3);
  }

  std::vector<std::string> version_rows() const {
    auto rows = read_rows(database(), "SELECT component || '=' || version FROM search_index_versions");
    std::ranges::sort(rows);
    return rows;
  }

  // The index serves exactly what SQLite holds.
  void expect_serves_canonical(DodovadSearchIndex& index) {
    // Revisions alone could agree over wrong content, so the inventory is compared as well.
    EXPECT_EQ(index_revisions(index.current_store()), recorded_revisions());
    auto physical = run(index.inventory());
    ASSERT_TRUE(physical) << physical.error().display();
    EXPECT_EQ(*physical, canonical_inventory(snapshot().closures));
    // Two empty inventories would be equal too; this rules that out.
    EXPECT_FALSE(physical->entries.empty());
  }

  // Opens, then closes again: the generation that served.
  fs::path open_and_close() {
    auto index = opened();
    // Lets background work end while the index is still held, so a test can then change the files
    // of a settled generation.
    drain();
    return active().value();
  }
};

TEST_F(OpenReconciled, AFreshInstallationBuildsInLineAndWritesTheReceipt) {
  // Revisions stay at 1 through a rebuild, so a rewritten receipt would not show in them. With the
  // rows dated 2000, a count of zero rows before 2001 shows that each was written again.
  write_sql(database(), "UPDATE search_index_targets SET updated_at='2000-01-01 00:00:00'");
  ASSERT_FALSE(fs::exists(layout_.root));
  ASSERT_TRUE(version_rows().empty());

  // There is no drain() before the checks below, so what they find was finished by the opening
  // itself.
  auto index = opened();
  const auto generation = active();
  ASSERT_TRUE(generation);
  EXPECT_EQ(names(layout_.generations()), std::set<std::string>{generation->filename().string()});
  EXPECT_EQ(version_rows(), expected_version_rows());
  EXPECT_EQ(recorded_revisions(), (std::vector<std::string>{"project:3@1", "thread:1@1"}));
  EXPECT_EQ(read_rows(database(), "SELECT count(*) FROM search_index_targets WHERE updated_at < '2001'"),
            std::vector<std::string>{"0"});
  expect_serves_canonical(*index);
  EXPECT_FALSE(index->rebuilding());
}

TEST_F(OpenReconciled, AnInLineRebuildPastItsDeadlineFailsTheOpeningAndLeavesNoReceipt) {
  // A limit of 0 ms is spent before the first step, while 5 ms can run out partway through the
  // build. Both must end in the same error, whose text says 60 seconds whatever limit was passed.
  for (const auto limit : {0ms, 5ms}) {
    SCOPED_TRACE(limit.count());
    auto index = open_index(limit);
    ASSERT_FALSE(index);
    EXPECT_EQ(testing::internal_text(index.error()), "Dodovad canonical rebuild exceeded its 60 second deadline");
    drain();
    // With neither a published pointer nor version rows, the next start has no half-finished state
    // to mistake for a valid index.
    EXPECT_FALSE(active());
    EXPECT_TRUE(version_rows().empty());
  }
  // The next start rebuilds from SQLite as if nothing had been tried.
  auto index = opened();
  EXPECT_EQ(version_rows(), expected_version_rows());
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, AnInLineRebuildSucceedsOnARuntimeOfSeveralThreads) {
  // As the server runs it: whatever thread resumes after a step, the stores
  // of the build are closed before the generation is flushed and published.
  for (int round = 0; round < 3; ++round) {
    // The version rows survive from the round before, so removing the directory is what forces
    // another build.
    fs::remove_all(layout_.root);
    std::optional<graph::GraphResult<std::shared_ptr<DodovadSearchIndex>>> opening;
    vostrek::testing::spawn(io_, [&]() -> boost::asio::awaitable<void> {
      opening.emplace(co_await open_reconciled(graph_store_, *db_, store_query_timeout, rebuild_time_limit));
    });
    // Must come before any thread enters run(): restarting a context while another thread runs it
    // is not allowed.
    io_.restart();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io_.run(); });
    // This thread joins the three workers, so four threads can resume the coroutine.
    io_.run();
    // The coroutine writes `opening` from whichever thread resumes it; joining first makes it
    // settled before it is read.
    for (auto& each : threads) each.join();
    ASSERT_TRUE(opening);
    ASSERT_TRUE(*opening) << testing::internal_text(opening->error());
  }
}

TEST_F(OpenReconciled, NothingChangedServesTheSameGenerationUnchanged) {
  const auto served = open_and_close();
  const auto before = names(layout_.generations());

  auto index = opened();
  EXPECT_EQ(active(), served);
  EXPECT_EQ(names(layout_.generations()), before);
  // The directory is absent, not merely empty: no generation was ever retired.
  EXPECT_FALSE(fs::exists(layout_.quarantine()));
  EXPECT_EQ(index->epoch(), 0u);
  EXPECT_FALSE(index->rebuilding());
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, AnotherStoredVersionRebuildsInLineAndRetainsThePrevious) {
  // Each case disturbs a single component, by another value or by no row at all, to show that one
  // mismatch is enough for a rebuild.
  const struct {
    std::string_view name;
    std::string_view change;
  } cases[] = {
      {"another engine", "UPDATE search_index_versions SET version='lbug 0.0.1' WHERE component='engine'"},
      {"another query contract",
       "UPDATE search_index_versions SET version='vostrek.graph-query 2' WHERE component='query_contract'"},
      {"a missing row", "DELETE FROM search_index_versions WHERE component='derived_index'"},
  };
  auto previous = open_and_close();
  for (const auto& c : cases) {
    write_sql(database(), c.change);
    auto index = opened();
    const auto generation = active().value();
    EXPECT_NE(generation, previous) << c.name;
    EXPECT_EQ(names(layout_.generations()), std::set<std::string>{generation.filename().string()}) << c.name;
    // Only the latest predecessor is retained. If the first opening made A, the first case makes B
    // and keeps A; the second makes C and keeps B, and A is gone.
    EXPECT_EQ(names(layout_.quarantine()), std::set<std::string>{previous.filename().string()}) << c.name;
    EXPECT_EQ(names(layout_.rollback()), std::set<std::string>{previous.filename().string()}) << c.name;
    EXPECT_TRUE(fs::exists(layout_.rollback() / previous.filename() / "store")) << c.name;
    // The receipt restores all the rows, so the next case again starts with only its own change
    // out of step.
    EXPECT_EQ(version_rows(), expected_version_rows()) << c.name;
    expect_serves_canonical(*index);
    // The generation just built is the one the next case must find retained.
    previous = generation;
  }
}

TEST_F(OpenReconciled, AGarbagePointerFailsTheOpening) {
  const auto served = open_and_close();
  write_file(layout_.pointer(), "garbage\n");
  // The expected text is taken from the layout itself, so the test checks that the opening passes
  // the pointer's error on behind its prefix.
  const auto pointer_error = layout_.active_generation();
  ASSERT_FALSE(pointer_error);

  auto index = open_index();
  ASSERT_FALSE(index);
  EXPECT_EQ(testing::internal_text(index.error()), "search index failed: " + pointer_error.error().full());
  // Nothing was touched.
  EXPECT_EQ(names(layout_.generations()), std::set<std::string>{served.filename().string()});
  EXPECT_FALSE(fs::exists(layout_.quarantine()));
}

TEST_F(OpenReconciled, APointerToAMissingGenerationRebuildsInLine) {
  const auto served = open_and_close();
  fs::remove_all(served);
  // Well formed, unlike the garbage pointer, but naming a directory that does not exist. This is
  // recoverable: the index is built anew from SQLite instead of the opening failing.
  write_file(layout_.pointer(), "generation-1-2\n");

  auto index = opened();
  const auto generation = active().value();
  EXPECT_NE(generation.filename(), "generation-1-2");
  EXPECT_EQ(names(layout_.generations()), std::set<std::string>{generation.filename().string()});
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, ALegacyRootIsMigratedRebuiltAndPublished) {
  const auto served = open_and_close();
  // The older layout: the database itself at "active", with its sidecars.
  const auto legacy = dir_ / "legacy-store";
  // The store is copied aside first because the next line removes the root that contains it.
  fs::copy_file(served / "store", legacy);
  fs::remove_all(layout_.root);
  fs::create_directory(layout_.root);
  // The path that normally holds the pointer text now holds the database file itself, which is
  // what marks the older layout.
  fs::copy_file(legacy, layout_.pointer());
  write_file(layout_.root / "active.lock", "");

  auto index = opened();
  const auto generation = active();
  ASSERT_TRUE(generation);
  // The lock file no longer lies in the root: it moved with its database and was renamed from
  // active.lock to store.lock, as the checks on the quarantined generation show.
  EXPECT_EQ(names(layout_.root), (std::set<std::string>{"active", "generations", "quarantine", "rollback"}));
  const auto migrated = names(layout_.quarantine());
  ASSERT_EQ(migrated.size(), 1u);
  // The migrated database got a generation name of its own, and the rebuild published a different
  // one.
  EXPECT_NE(*migrated.begin(), generation->filename().string());
  EXPECT_TRUE(fs::exists(layout_.quarantine() / *migrated.begin() / "store"));
  EXPECT_TRUE(fs::exists(layout_.quarantine() / *migrated.begin() / "store.lock"));
  EXPECT_EQ(version_rows(), expected_version_rows());
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, OneTargetOutOfStepServesAtOnceAndIsRebuiltInTheBackground) {
  answered(2, std::nullopt);
  const auto served = open_and_close();
  {
    // The inner block ends this store's lifetime before the index opens the same files.
    auto store = open_store(served);
    auto set = [](lbug::main::Connection& connection) {
      // SQLite records revision 1 for thread 1, so 99 puts that target alone out of step; thread 2
      // still agrees.
      return exec(connection, "MATCH (r:IndexRevision) WHERE r.target = 'thread:1' SET r.revision = 99");
    };
    auto written = run(store->run(set));
    ASSERT_TRUE(written) << written.error().full();
  }

  auto index = opened();
  EXPECT_EQ(active(), served);
  // These checks must precede drain(), which would finish the rebuild. Until then thread 1 is
  // refused while thread 2 is already usable from the old generation.
  EXPECT_TRUE(index->rebuilding());
  EXPECT_EQ(index->target_readiness(thread(1)), SearchTargetReadiness::rebuilding);
  EXPECT_EQ(index->target_readiness(thread(2)), SearchTargetReadiness::ready);
  auto refused = run(index->revision(thread(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::internal_text(refused.error()), "search target thread:1 is rebuilding");

  drain();
  EXPECT_FALSE(index->rebuilding());
  EXPECT_EQ(index->target_readiness(thread(1)), SearchTargetReadiness::ready);
  auto revision = run(index->revision(thread(1)));
  ASSERT_TRUE(revision) << revision.error().display();
  // Back to SQLite's 1: the rebuild derives the revision from there and does not carry over the
  // 99.
  EXPECT_EQ(*revision, 1u);
  EXPECT_NE(active(), served);
  EXPECT_EQ(names(layout_.quarantine()), std::set<std::string>{served.filename().string()});
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, ContentThatDiffersUnderAgreeingRevisionsIsFoundAndRebuiltInTheBackground) {
  // The index is read back while SQLite's side is read: what that read
  // finds must still decide, target by target.
  answered(2, std::nullopt);
  const auto served = open_and_close();
  // Edits the content of a closed generation and leaves its revisions alone, so comparing
  // revisions finds nothing. The store is local to the lambda and is released before the files are
  // opened again.
  const auto tampered = [this](const fs::path& generation, const std::string& statement) {
    auto store = open_store(generation);
    auto set = [statement](lbug::main::Connection& connection) { return exec(connection, statement); };
    auto written = run(store->run(set));
    ASSERT_TRUE(written) << written.error().full();
  };
  const auto titles = [this](const fs::path& generation) {
    return column(open_store(generation), "MATCH (n:Content) RETURN n.title ORDER BY n.title");
  };
  const auto before = titles(served);
  tampered(served, "MATCH (n:Content) WHERE n.title STARTS WITH 'Answer' SET n.title = n.title + ' changed'");
  // Guards the test itself: had the statement matched no title, the index would be unchanged and
  // there would be nothing to detect.
  ASSERT_NE(titles(served), before);

  auto index = opened();
  EXPECT_EQ(active(), served);
  EXPECT_TRUE(index->rebuilding());
  for (const auto target : {thread(1), thread(2)}) {
    EXPECT_EQ(index->target_readiness(target), SearchTargetReadiness::rebuilding) << target.to_string();
  }
  drain();
  EXPECT_FALSE(index->rebuilding());
  EXPECT_NE(active(), served);
  // The titles come back as they were because the new generation is built from SQLite, not copied
  // from the altered store.
  EXPECT_EQ(titles(*active()), before);
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, ASnapshotThatCannotBeReadIsTheAnswerAndTheIndexIsLeftAsItWas) {
  const auto served = open_and_close();
  const auto generations = names(layout_.generations());
  // The snapshot reads this table, so moving it aside makes that read fail while the index files
  // stay intact.
  write_sql(database(), "ALTER TABLE layer_actions RENAME TO layer_actions_aside");
  // Reading the snapshot directly yields the error the opening is expected to report.
  auto expected = run(graph::search_index_rebuild_snapshot(*db_));
  ASSERT_FALSE(expected);

  // Whatever the index side finds meanwhile, a good pointer or a garbage one.
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage);
    if (garbage) write_file(layout_.pointer(), "garbage\n");
    auto index = open_index();
    ASSERT_FALSE(index);
    // In the second round both sides fail, and the snapshot's error must win over the pointer's.
    EXPECT_EQ(index.error().display(), expected.error().display());
    drain();
    EXPECT_EQ(names(layout_.generations()), generations);
    EXPECT_FALSE(fs::exists(layout_.quarantine()));
  }
  // Puts both sides back by hand, the pointer being the generation's name and a newline. Serving
  // the same generation afterwards shows that the failed openings left it usable.
  write_file(layout_.pointer(), served.filename().string() + "\n");
  write_sql(database(), "ALTER TABLE layer_actions_aside RENAME TO layer_actions");
  auto index = opened();
  EXPECT_EQ(active(), served);
  expect_serves_canonical(*index);
}

TEST_F(OpenReconciled, AnEmptyStoreFileIsRebuiltNotServed) {
  const auto served = open_and_close();
  // The file still exists and the pointer and version rows still agree, so only what is in the
  // store can reveal the loss.
  fs::resize_file(served / "store", 0);

  auto index = opened();
  EXPECT_NE(active(), served);
  // Checked without drain(): the rebuild was done before the opening returned, so an empty store
  // was not served meanwhile.
  EXPECT_FALSE(index->rebuilding());
  expect_serves_canonical(*index);
}

}  // namespace search_index_reconcile_test
}  // namespace vostrek::graph_server::search_index
