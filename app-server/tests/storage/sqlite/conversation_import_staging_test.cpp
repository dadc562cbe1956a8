#include "app_server/storage/sqlite/conversation_import_staging.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/sqlite/product_rows.h"

namespace conversation_import_staging_test {

using vostrek::app_server::conversation_export::ConversationExportHeader;
using vostrek::app_server::conversation_export::ConversationExportTurn;
using vostrek::app_server::conversation_export::ExportCompletionStatus;
using vostrek::app_server::conversation_export::ExportTurnOriginUser;
using vostrek::app_server::conversation_export::ExportVisualAssetContent;
using vostrek::app_server::storage::StorageError;
namespace staging = vostrek::app_server::storage::sqlite::conversation_imports;

// A header of `turns` manifest entries: about 36 bytes of JSON each, all of
// it in the import row's header_json.
ConversationExportHeader header_of(std::uint32_t turns) {
  ConversationExportHeader header;
  header.export_version = 4;
  header.exported_at = "2026-12-28T17:00:00Z";
  header.conversation.id = "conversation:c1";
  header.conversation.title = "Garden";
  header.conversation.created_at = "1000";
  header.conversation.harness_configuration_name = "codex-basic";
  header.conversation.permission_profile_id = "ask";
  for (std::uint32_t n = 1; n <= turns; ++n) header.turns.push_back({fmt::format("turn:{}", n), n});
  return header;
}

ConversationExportTurn turn_of(std::uint32_t sequence) {
  ConversationExportTurn turn;
  turn.id = fmt::format("turn:{}", sequence);
  turn.sequence = sequence;
  turn.created_at = std::to_string(1000 + sequence);
  turn.text = "Plan the garden";
  turn.origin = ExportTurnOriginUser{};
  turn.completion.status = ExportCompletionStatus::stopped;
  turn.completion.permission_profile_id = "ask";
  return turn;
}

ExportVisualAssetContent content_of(char digit) {
  return {
      .digest_sha256 = std::string(64, digit), .media_type = "image/png", .byte_length = 2, .content_base64 = "AAE="};
}

class ConversationImportStagingTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The pages the connection took from its cache or its file while `work`
  // ran.
  int pages_read(const std::function<void()>& work) {
    int current = 0;
    int high = 0;
    sqlite3_db_status(connection->handle(), SQLITE_DBSTATUS_CACHE_HIT, &current, &high, 1);
    sqlite3_db_status(connection->handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
    work();
    int hits = 0;
    int misses = 0;
    sqlite3_db_status(connection->handle(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
    sqlite3_db_status(connection->handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
    return hits + misses;
  }

  static std::string failure_text(const StorageError& error) {
    if (const auto* schema = error.get_if<StorageError::IncompatibleSchema>()) return "schema: " + schema->text;
    return error.diagnostic();
  }
};

// The header fills hundreds of overflow pages that precede the import's
// state; the staging of each later line checks that state without them.
TEST_F(ConversationImportStagingTest, EachLineOfAStagingReadsNoneOfItsHeader) {
  const auto header = header_of(80000);
  auto thread = staging::stage_conversation_import(*connection, "imp", header);
  ASSERT_TRUE(thread) << thread.error().display();
  // Every statement prepared once, so what follows counts rows alone.
  auto first = turn_of(1);
  ASSERT_TRUE(staging::append_conversation_import_turn(*connection, "imp", first));
  ASSERT_TRUE(staging::append_conversation_import_visual_asset_content(*connection, "imp", content_of('a')));

  constexpr int bound = 64;  // the header alone is over 700 pages
  for (std::uint32_t sequence = 2; sequence <= 4; ++sequence) {
    auto turn = turn_of(sequence);
    const int pages = pages_read([&] {
      auto added = staging::append_conversation_import_turn(*connection, "imp", turn);
      ASSERT_TRUE(added) << added.error().display();
    });
    EXPECT_LT(pages, bound) << "turn " << sequence;
  }
  EXPECT_LT(
      pages_read([&] {
        ASSERT_TRUE(staging::append_conversation_import_visual_asset_content(*connection, "imp", content_of('b')));
      }),
      bound);
  // The digest is written once per import, into the row itself: SQLite
  // rewrites the whole row, header and all, so that one statement may read it.
  ASSERT_TRUE(staging::finalize_conversation_import_digest(*connection, "imp", "sha256:" + std::string(64, 'c')));
}

// An import published or removed meanwhile refuses every later line, and
// the digest, as before.
TEST_F(ConversationImportStagingTest, AnImportNoLongerStagingRefusesLaterLines) {
  const std::vector<std::string> moves = {
      "UPDATE conversation_imports SET state='published',published_at='2000' WHERE id='imp'",
      "DELETE FROM threads WHERE conversation_import_id='imp'; DELETE FROM conversation_imports WHERE id='imp'",
  };
  for (const auto& move : moves) {
    exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
    ASSERT_TRUE(staging::stage_conversation_import(*connection, "imp", header_of(2))) << move;
    exec(move);
    auto turn = turn_of(1);
    auto added = staging::append_conversation_import_turn(*connection, "imp", turn);
    ASSERT_FALSE(added) << move;
    EXPECT_NE(added.error().diagnostic().find("no rows returned"), std::string::npos) << move;
    auto content = staging::append_conversation_import_visual_asset_content(*connection, "imp", content_of('a'));
    ASSERT_FALSE(content) << move;
    EXPECT_EQ(failure_text(content.error()), "schema: conversation import is not staged") << move;
    auto digest = staging::finalize_conversation_import_digest(*connection, "imp", "sha256:" + std::string(64, 'c'));
    ASSERT_FALSE(digest) << move;
    EXPECT_EQ(failure_text(digest.error()), "schema: conversation import is not staged") << move;
  }
  exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
}

}  // namespace conversation_import_staging_test
