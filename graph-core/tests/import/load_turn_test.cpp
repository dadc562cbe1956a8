/*
 * Stages turns for an import and reads them back by position, each time through a new read
 * transaction. An import has to be begun before turns are staged for it, and positions count from
 * 0 in staging order. The tests also cover positions without a turn, stored text that cannot be
 * read, and turns staged at the same time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/db_fixture.h"
#include "fixtures/graph_error_text.h"
#include "graph/import/load_turn.h"
#include "graph/import/staging.h"
#include "support/json/record.h"

namespace vostrek::graph::import {
namespace import_load_turn_test {

using graph::testing::outcome;

class LoadTurnTest : public graph::testing::DbFixture {
 protected:
  void begin(const std::string& import_id, std::int64_t thread) {
    ImportedConversationStage stage;
    stage.import_id = import_id;
    stage.source_sha256 = "digest";
    stage.thread_id = ThreadId::unchecked(thread);
    stage.created_at = "2026-01-01T00:00:00Z";
    ASSERT_EQ(outcome(run(begin_imported_conversation(db(), stage))), "ok");
  }

  // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
  static ImportedTurn turn(std::string id) {
    auto read = json::read_text<ImportedTurn>(R"({"sourceTurnId":")" + id +
                                              R"(","text":"hello","interactionNodeId":"node:1","origin":"x"})");
    EXPECT_TRUE(read);
    return *read;
  }

  GraphResult<ImportedTurn> load(const std::string& import_id, std::int64_t position) {
    auto tx = db().store().begin_read_sync();
    if (!tx) return std::unexpected(std::move(tx.error()));
    return load_turn(*tx, import_id, position);
  }
};

TEST_F(LoadTurnTest, ReadsEachStagedTurnByPositionAndRefusesPositionsBeyond) {
  begin("import-a", 7);
  begin("import-b", 8);
  std::vector<ImportedTurn> turns = {turn("turn:1"), turn("turn:2"), turn("turn:3")};
  for (const ImportedTurn& staged : turns) {
    ASSERT_EQ(outcome(run(stage_imported_turn(db(), "import-a", staged))), "ok");
  }
  for (std::int64_t position = 0; position < 3; ++position) {
    auto loaded = load("import-a", position);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, turns[static_cast<std::size_t>(position)]);
  }
  // One past the last turn, a negative position, an import without turns and one never begun all
  // give the same kind of error.
  for (auto [import_id, position] : std::vector<std::pair<std::string, std::int64_t>>{
           {"import-a", 3}, {"import-a", -1}, {"import-b", 0}, {"never-begun", 0}}) {
    auto missing = load(import_id, position);
    ASSERT_FALSE(missing) << import_id << " " << position;
    EXPECT_EQ(missing.error().kind(), GraphError::Kind::storage) << missing.error().display();
  }
}

TEST_F(LoadTurnTest, AStoredTextThatNoLongerReadsIsInternalWithTheReadersMessage) {
  begin("import-a", 7);
  ASSERT_EQ(outcome(run(stage_imported_turn(db(), "import-a", turn("turn:1")))), "ok");
  // Valid JSON, but contexts is null where a list is expected. The null takes up columns 37 to 40,
  // and the message reports the last of them.
  sql(R"(UPDATE graph_import_turns SET turn_json='{"sourceTurnId":"turn:1","contexts":null}')");
  auto loaded = load("import-a", 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), GraphError::Kind::internal);
  EXPECT_EQ(loaded.error().display(),
            "graph engine failed: invalid type: null, expected a sequence at line 1 column 40");
}

TEST_F(LoadTurnTest, ConcurrentTurnsTakeConsecutivePositions) {
  begin("import-a", 7);
  std::vector<std::future<GraphResult<void>>> staged;
  // All eight are started before any is waited for, so they can overlap.
  for (int i = 0; i < 8; ++i) staged.push_back(spawn(stage_imported_turn(db(), "import-a", turn(std::to_string(i)))));
  for (auto& done : staged) ASSERT_EQ(outcome(done.get()), "ok");
  EXPECT_EQ(scalar("SELECT count(*) FROM graph_import_turns WHERE import_id='import-a'"), 8);
  // Counting from 0, eight turns end at position 7.
  EXPECT_EQ(scalar("SELECT max(position) FROM graph_import_turns WHERE import_id='import-a'"), 7);
  EXPECT_EQ(scalar("SELECT count(DISTINCT source_turn_id) FROM graph_import_turns"), 8);
}

}  // namespace import_load_turn_test
}  // namespace vostrek::graph::import
