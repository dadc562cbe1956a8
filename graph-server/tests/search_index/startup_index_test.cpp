// Opening the search index at start-up, with the real program on a data
// folder kept between its runs: built on a fresh folder and filled by
// accepted completions, served again on a reopen, rebuilt in line when the
// stored engine version differs, refused behind an unreadable pointer, and
// reconciled after a kill -9 in the middle of publications. Each check reads
// the index from disk once the program has ended and compares it with what
// SQLite says it should hold.
#include <lbug.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/current_scenario.h"
#include "fixtures/store_file.h"
#include "graph/search_rebuild.h"
#include "graph_server/search_index/directory.h"
#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/statements.h"
#include "testing/eventually.h"

namespace vostrek::graph_server::search_index {
namespace search_index_startup_index_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ExitStatus;

const ExitStatus clean_exit{0, std::nullopt};

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  return texts;
}

// The names in a directory; none when it does not exist.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) out.push_back(entry.path().filename().string());
  return sorted(std::move(out));
}

// The serving generation as the pointer names it, opened read-only after
// the program ended.
struct IndexOnDisk {
  fs::path generation;
  SearchInventory inventory;
  // "thread:5@2", ascending.
  std::vector<std::string> revisions;
};

IndexOnDisk index_on_disk(const std::string& database) {
  const auto layout = StoreLayout::beside(database);
  IndexOnDisk out;
  auto active = layout.active_generation();
  EXPECT_TRUE(active && *active) << (active ? std::string("no pointer") : active.error().full());
  if (!active || !*active) return out;
  out.generation = **active;
  auto store = layout.generation_store(out.generation);
  EXPECT_TRUE(store && !store->is_new) << "no database in " << out.generation;
  if (!store || store->is_new) return out;

  lbug::main::SystemConfig config;
  config.bufferPoolSize = std::uint64_t{64} << 20;
  config.maxNumThreads = 1;
  config.readOnly = true;
  lbug::main::Database engine(store->path.string(), config);
  lbug::main::Connection connection(&engine);
  auto inventory = physical_inventory(connection);
  EXPECT_TRUE(inventory) << inventory.error().full();
  if (inventory) out.inventory = std::move(*inventory);
  auto rows = rows_with(connection, "MATCH (r:IndexRevision) RETURN r.target + '@' + cast(r.revision, 'STRING')", {});
  EXPECT_TRUE(rows) << rows.error().full();
  if (rows) {
    for (const auto& row : *rows) out.revisions.push_back(row.front().toString());
  }
  out.revisions = sorted(std::move(out.revisions));
  return out;
}

// What SQLite says the index holds: the rebuild snapshot's closures reduced
// as the index would hold them.
SearchInventory canonical(const std::string& database) {
  auto opened = graph::GraphDatabase::open_with_index(database, std::make_shared<graph::NoSearchIndex>());
  EXPECT_TRUE(opened) << opened.error().display();
  if (!opened) return {};
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, graph::search_index_rebuild_snapshot(*opened), boost::asio::use_future);
  io.run();
  auto snapshot = future.get();
  EXPECT_TRUE(snapshot) << snapshot.error().display();
  return snapshot ? canonical_inventory(snapshot->closures) : SearchInventory{};
}

// search_index_targets as "thread:5@2", ascending.
std::vector<std::string> recorded_revisions(const std::string& database) {
  return sorted(testing::read_rows(
      database, "SELECT target_kind || ':' || target_id || '@' || revision FROM search_index_targets"));
}

std::vector<std::string> recorded_versions(const std::string& database) {
  return testing::read_rows(database, "SELECT component || '=' || version FROM search_index_versions ORDER BY 1");
}

std::vector<std::string> engine_versions() {
  std::vector<std::string> out;
  for (const auto& [component, version] : expected_versions()) {
    out.push_back(fmt::format("{}={}", graph::component_text(component), version));
  }
  return sorted(std::move(out));
}

class StartupIndex : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.ready) << s_.at.server.process->read_stderr_to_end(1s); }

  std::string database() const { return s_.at.database(); }
  StoreLayout layout() const { return StoreLayout::beside(database()); }
  testing::RunningServer& server() { return s_.at.server; }

  // A completion in `thread` authored and accepted over HTTP under a token
  // of its own; false when any step was refused or unanswered.
  bool accept(std::int64_t thread) {
    const auto interaction = s_.at.interaction(thread);
    const auto token = fmt::format("agent-{}", interaction);
    s_.at.mint(interaction, token);
    s_.artifact_response(interaction, token);
    const auto accepted = s_.submit(token, interaction);
    return accepted && accepted->status == 200;
  }

  // After a restart the service has to be registered again.
  void register_service(std::uint64_t generation) {
    const auto registered = s_.service.register_with(server(), generation);
    ASSERT_TRUE(registered && registered->status == 200) << (registered ? registered->body : "no answer");
  }

  void expect_index_says_what_sqlite_says() {
    const auto index = index_on_disk(database());
    const auto expected = canonical(database());
    EXPECT_FALSE(expected.entries.empty());
    EXPECT_EQ(index.inventory, expected);
    EXPECT_EQ(index.revisions, recorded_revisions(database()));
  }

  // The data folder outlives a kill -9 and every restart: a real disk.
  testing::CurrentScenario s_{{}, vostrek::testing::TempDir::Medium::disk};
};

TEST_F(StartupIndex, AFreshFolderGetsAnIndexThatAcceptanceFillsAndAReopenServesUnchanged) {
  const auto dir = layout();
  auto active = dir.active_generation();
  ASSERT_TRUE(active && *active) << (active ? std::string("no pointer") : active.error().full());
  const fs::path generation = **active;
  EXPECT_EQ(names_in(dir.generations()), std::vector<std::string>{generation.filename().string()});
  EXPECT_TRUE(fs::exists(generation / "store"));
  EXPECT_EQ(recorded_versions(database()), engine_versions());
  EXPECT_EQ(recorded_revisions(database()), std::vector<std::string>{});

  ASSERT_TRUE(accept(5));
  ASSERT_TRUE(accept(5));
  ASSERT_TRUE(accept(6));
  EXPECT_EQ(server().stop(), clean_exit);
  EXPECT_EQ(recorded_revisions(database()), (std::vector<std::string>{"thread:5@2", "thread:6@1"}));
  expect_index_says_what_sqlite_says();
  EXPECT_EQ(index_on_disk(database()).generation, generation);

  // The reopen finds it in step: nothing new is built or set aside.
  server().restart();
  ASSERT_NE(server().port, 0) << server().process->read_stderr_to_end(1s);
  EXPECT_EQ(server().stop(), clean_exit);
  EXPECT_EQ(index_on_disk(database()).generation, generation);
  EXPECT_EQ(names_in(dir.generations()), std::vector<std::string>{generation.filename().string()});
  EXPECT_EQ(names_in(dir.quarantine()), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir.rollback()), std::vector<std::string>{});
  expect_index_says_what_sqlite_says();
}

TEST_F(StartupIndex, AnotherStoredEngineVersionRebuildsInLineAndKeepsTheOldGenerationAside) {
  ASSERT_TRUE(accept(5));
  ASSERT_TRUE(accept(6));
  EXPECT_EQ(server().stop(), clean_exit);
  const fs::path old = index_on_disk(database()).generation;
  testing::write_sql(database(), "UPDATE search_index_versions SET version='lbug 0.0.1' WHERE component='engine'");

  server().restart();
  ASSERT_NE(server().port, 0) << server().process->read_stderr_to_end(1s);
  // In line: the new generation serves by the time the ready line is out.
  const auto dir = layout();
  auto active = dir.active_generation();
  ASSERT_TRUE(active && *active);
  EXPECT_NE(**active, old);
  EXPECT_EQ(recorded_versions(database()), engine_versions());
  EXPECT_EQ(server().stop(), clean_exit);

  const auto name = old.filename().string();
  EXPECT_EQ(names_in(dir.generations()), std::vector<std::string>{active->value().filename().string()});
  EXPECT_EQ(names_in(dir.quarantine()), std::vector<std::string>{name});
  EXPECT_EQ(names_in(dir.rollback()), std::vector<std::string>{name});
  EXPECT_TRUE(fs::exists(dir.rollback() / name / "store"));
  EXPECT_EQ(recorded_revisions(database()), (std::vector<std::string>{"thread:5@1", "thread:6@1"}));
  expect_index_says_what_sqlite_says();
}

TEST_F(StartupIndex, AnUnreadablePointerRefusesTheStartAndMovingTheDirectoryAsideRebuilds) {
  ASSERT_TRUE(accept(5));
  EXPECT_EQ(server().stop(), clean_exit);
  const auto dir = layout();
  std::ofstream(dir.pointer(), std::ios::trunc) << "not a generation\n";

  server().restart();
  EXPECT_EQ(server().port, 0);
  EXPECT_EQ(server().process->wait(60s), (ExitStatus{1, std::nullopt}));
  server().process->ended_on_purpose();
  const auto err = server().process->read_stderr_to_end();
  EXPECT_NE(err.find("reconcile the search index"), std::string::npos) << err;
  EXPECT_NE(err.find(dir.pointer().string()), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("moving the index directory {} aside rebuilds it from SQLite", dir.root.string())),
            std::string::npos)
      << err;

  // The way out the message names.
  fs::rename(dir.root, dir.root.string() + ".aside");
  server().restart();
  ASSERT_NE(server().port, 0) << server().process->read_stderr_to_end(1s);
  EXPECT_EQ(server().stop(), clean_exit);
  expect_index_says_what_sqlite_says();
}

TEST_F(StartupIndex, AKillDuringPublicationsIsReconciledByTheNextStart) {
  // The kill follows the pause of the fourth submission: its commit and
  // publication are under way or about to be.
  auto pauses = std::make_shared<std::atomic<int>>(0);
  s_.script([pauses](const Json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    if (envelope["operation"].value("kind", "") == "pause") pauses->fetch_add(1);
    return std::nullopt;
  });
  std::atomic<int> accepted{0};
  std::thread stream([this, &accepted] {
    for (int i = 0;; ++i) {
      try {
        if (!accept(5 + i % 2)) return;
      } catch (const std::exception&) {
        return;  // the program is gone
      }
      accepted.fetch_add(1);
    }
  });
  const bool paused = vostrek::testing::eventually([&] { return pauses->load() >= 4; }, 120s);
  server().process->send_signal(SIGKILL);
  stream.join();
  ASSERT_TRUE(paused);
  EXPECT_GE(accepted.load(), 3);
  EXPECT_EQ(server().process->wait(), (ExitStatus{std::nullopt, SIGKILL}));

  server().restart();
  ASSERT_NE(server().port, 0) << server().process->read_stderr_to_end(1s);
  // Publications wait for a target being rebuilt in the background: once
  // both threads accept again, any rebuild the start began has finished.
  register_service(4);
  EXPECT_TRUE(accept(5));
  EXPECT_TRUE(accept(6));
  EXPECT_EQ(server().stop(), clean_exit);
  expect_index_says_what_sqlite_says();
}

TEST_F(StartupIndex, AStopWhileTheBackgroundRebuildRunsEndsTheProgramCleanly) {
  // Enough completions that the rebuild is still at work when the stop comes.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(accept(5 + i % 4));
  EXPECT_EQ(server().stop(), clean_exit);
  // Each start finds a title that SQLite changed behind the index's back,
  // serves at once and rebuilds in the background; the stop comes right
  // after the ready line, by each of the three ways the host has.
  const struct {
    std::string_view name;
    int signal;  // 0: standard input closes
  } stops[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"end of standard input", 0}};
  for (int round = 0; round < 9; ++round) {
    const auto& how = stops[round % 3];
    SCOPED_TRACE(fmt::format("round {}, stopped by {}", round, how.name));
    testing::write_sql(database(), fmt::format("UPDATE nodes SET title = 'edited {}' WHERE id = (SELECT min(id) FROM "
                                               "nodes WHERE state = 'accepted' AND kind <> 'user-interaction')",
                                               round));
    server().restart();
    ASSERT_NE(server().port, 0) << server().process->read_stderr_to_end(1s);
    if (how.signal != 0) {
      server().process->send_signal(how.signal);
    } else {
      server().process->close_stdin();
    }
    EXPECT_EQ(server().process->wait(60s), clean_exit);
    const auto err = server().process->read_stderr_to_end(1s);
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
  // A start left alone finishes the rebuild: the index says what SQLite says.
  server().restart();
  ASSERT_NE(server().port, 0) << server().process->read_stderr_to_end(1s);
  register_service(2);
  EXPECT_TRUE(accept(5));
  EXPECT_EQ(server().stop(), clean_exit);
  expect_index_says_what_sqlite_says();
}

}  // namespace search_index_startup_index_test
}  // namespace vostrek::graph_server::search_index
