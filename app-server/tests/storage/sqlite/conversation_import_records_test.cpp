// The export records' stored forms: the import keeps header, producer,
// turn, origin and image content texts, and the permission receipt of each
// imported interaction, in the product store and reads them back. Written
// by the records' writers into a real store, they read back equal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/statement.h"

namespace conversation_import_records_test {

namespace json = vostrek::json;
namespace imports = vostrek::app_server::storage::sqlite::conversation_imports;
using namespace vostrek::app_server::conversation_export;

// Reads the sample export through the real reader. If reading fails, the failure is recorded and
// an empty list is returned, which the caller's size check then turns into a stop before it
// indexes anything.
std::vector<ConversationExportRecord> fixture_records() {
  // Binary mode hands the bytes to the reader unchanged, without newline translation on platforms
  // that do it.
  std::ifstream in(std::filesystem::path(VOSTREK_EXPORT_DATA) / "conversation.jsonl", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto records = read_export_file(bytes);
  EXPECT_TRUE(records) << records.error().text();
  return records.value_or(std::vector<ConversationExportRecord>{});
}

// Adds a way to read one stored text by plain SQL, next to the import functions under test.
class ConversationImportRecordsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Returns the first column of the first row and ignores further rows. A failed query or missing
  // row records a test failure and gives an empty string, so the caller can carry on to its own
  // comparison.
  std::string column_text(const std::string& sql) {
    auto statement = connection->query(sql);
    EXPECT_TRUE(statement) << statement.error().text();
    if (!statement) return {};
    auto row = statement->step();
    // Two conditions in one: the step must succeed, and it must have produced a row.
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    return (*row)->get<std::string>(0).value_or("");
  }
};

// Follows the order of an import by hand: the import row, its thread, then contents and turns as
// they come in the file. The reading functions afterwards get only the thread's id and must find
// the rest through the import it names.
TEST_F(ConversationImportRecordsTest, StoredTextsOfTheRecordsReadBackEqual) {
  const auto records = fixture_records();
  // One header, two image contents and three turns. The fixed positions used further down rely on
  // this layout.
  ASSERT_EQ(records.size(), 6U);
  // Refers into the records, so that list has to live as long as the header is used.
  const ConversationExportHeader& header = *std::get<0>(records[0]);

  // Goes in first because the thread below names this import by its id.
  auto done = connection->execute(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at,"
      "published_at) VALUES ('imp','sha',4,?1,?2,'published','1000','2000')",
      json::write_text(header.producer), json::write_text(header));
  ASSERT_TRUE(done) << done.error().text();
  const auto thread_id = thread("imported", "conversation_import_id", "'imp'");
  std::vector<ConversationExportTurn> turns;
  // Starts at 1 to pass over the header.
  for (std::size_t index = 1; index < records.size(); ++index) {
    if (const auto* content = std::get_if<1>(&records[index])) {
      auto stored = connection->execute(
          "INSERT INTO conversation_import_asset_contents(conversation_import_id,digest_sha256,content_json) "
          "VALUES ('imp',?1,?2)",
          (*content)->digest_sha256, json::write_text(**content));
      ASSERT_TRUE(stored) << stored.error().text();
      continue;
    }
    // Whatever is not an image content must be a turn; std::get throws if another header turns up.
    const ConversationExportTurn& turn = *std::get<2>(records[index]);
    turns.push_back(turn);
    // Passed to the insert helper as SQL text, so it is either the bare word NULL or quoted JSON.
    // The quoting does not escape, so a receipt must not contain an apostrophe. The other JSON
    // texts are bound as parameters and have no such limit.
    std::string receipt = "NULL";
    if (turn.completion.effective_permission_receipt) {
      receipt = "'" + json::write_text(*turn.completion.effective_permission_receipt) + "'";
    }
    const auto interaction_id =
        interaction(thread_id, turn.sequence, "accepted", "effective_permission_receipt_json", receipt);
    // The interaction holds the turn's text, as the staging writes it.
    auto text = connection->execute("UPDATE interactions SET text=?1 WHERE id=?2", turn.text, interaction_id);
    ASSERT_TRUE(text) << text.error().text();
    // The completion column receives the whole turn, not only its completion part, while the
    // origin is stored a second time on its own. The comparisons at the end expect exactly that.
    auto stored = connection->execute(
        "INSERT INTO imported_turns(conversation_import_id,source_turn_id,product_interaction_id,source_origin_json,"
        "source_completion_json) VALUES ('imp',?1,?2,?3,?4)",
        turn.id, interaction_id, json::write_text(turn.origin), json::write_text(turn));
    ASSERT_TRUE(stored) << stored.error().text();
  }

  auto header_text = imports::imported_header_json(*connection, thread_id);
  // Checks both that the lookup worked and that it found a header, since the next line
  // dereferences twice.
  ASSERT_TRUE(header_text && *header_text);
  EXPECT_EQ(json::read_text<ConversationExportHeader>(**header_text, json::Profile::app), header);
  EXPECT_EQ(json::read_text<ExportProducer>(column_text("SELECT producer_json FROM conversation_imports"),
                                            json::Profile::app),
            header.producer);

  auto contents = imports::imported_asset_contents(*connection, thread_id);
  ASSERT_TRUE(contents) << contents.error().display();
  // Order matters in this comparison: the contents must come back in the order they have in the
  // file.
  EXPECT_EQ(*contents, (std::vector<ExportVisualAssetContent>{*std::get<1>(records[1]), *std::get<1>(records[2])}));

  auto stored_turns = imports::imported_turn_export_records(*connection, thread_id);
  ASSERT_TRUE(stored_turns) << stored_turns.error().display();
  // Equal sizes are required first, so that the loop can index both lists by the same position.
  ASSERT_EQ(stored_turns->size(), turns.size());
  for (std::size_t index = 0; index < turns.size(); ++index) {
    EXPECT_EQ((*stored_turns)[index].source_turn_id, turns[index].id);
    EXPECT_EQ((*stored_turns)[index].source_origin, turns[index].origin);
    EXPECT_EQ((*stored_turns)[index].source_completion, turns[index]);
  }

  // Takes the first interaction that has a receipt, which is expected to be the one of the first
  // turn.
  const std::string receipt_text = column_text(
      "SELECT effective_permission_receipt_json FROM interactions WHERE effective_permission_receipt_json IS NOT NULL");
  // Guards the dereference in the comparison that follows.
  ASSERT_TRUE(turns[0].completion.effective_permission_receipt);
  EXPECT_EQ(json::read_text<ExportPermissionReceipt>(receipt_text), *turns[0].completion.effective_permission_receipt);
}

}  // namespace conversation_import_records_test
