// The staging of an export file's lines over a real product store: what
// each line writes, what a refused line leaves, the removal and the
// receipt.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_import/line_staging.h"
#include "app_server/conversation_import/receipts.h"
#include "app_server/conversation_import/stager.h"
#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/service.h"
#include "routes/imports/upload_files.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace line_staging_test {

namespace product = vostrek::app_server::product;
namespace json = vostrek::json;
namespace imports = vostrek::app_server::conversation_import;
namespace records = vostrek::app_server::conversation_export;
using Rows = std::vector<std::string>;

std::string staging_fixture_text() { return vostrek::app_server::testing::upload_files::fixture(); }

// The line at index i is the file's JSONL line i + 1, the number the refusals quote. getline drops
// the newline and adds no empty line for one at the end of the text, so a trailing newline does
// not count as an empty record.
std::vector<std::string> staging_fixture_lines() {
  std::vector<std::string> lines;
  std::istringstream in(staging_fixture_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs one operation to its end on a context of its own, so a test body can call coroutines as
// plain functions. The optional spares T a default constructor. Locals may be captured by
// reference because io.run() returns before they go out of scope.
template <class T>
T staging_run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

// Holds what the staging of one file shares between lines: the service over the real store, and
// the slot that an accepted header fills and later lines stage through. A test that stages a
// second file must empty the slot first, or its header counts as a second one.
class LineStagingTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The base goes first, because the service is built over the store it provides.
  void SetUp() override {
    ProductRowsTest::SetUp();
    service.emplace(*store, false);
  }
  // The reverse of the set-up: the stager goes before the service it was made with, and the
  // service before the store under it.
  void TearDown() override {
    slot.reset();
    service.reset();
    ProductRowsTest::TearDown();
  }

  // Answers nothing when the line was staged and the refusal's text when it was not, so
  // ASSERT_FALSE on it means the line passed. The slot goes in by reference and so carries the
  // import from one call to the next.
  std::optional<std::string> line(const std::string& text, std::size_t number) {
    return staging_run(imports::process_line(text, number, slot, *service));
  }

  // Every line of the fixture, each expected to stage.
  void stage_fixture() {
    // A failed ASSERT leaves only this helper, not the test that called it. The callers therefore
    // check the slot themselves before they use it.
    const auto lines = staging_fixture_lines();
    for (std::size_t index = 0; index < lines.size(); ++index) {
      auto failure = line(lines[index], index + 1);
      ASSERT_FALSE(failure) << "line " << index + 1 << ": " << *failure;
    }
  }

  // A row comes back as one string, its columns joined by a bar and SQL NULL written as NULL,
  // which is the form of the expected texts below.
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
  Rows import_rows() { return rows("SELECT id,source_sha256,state FROM conversation_imports"); }
  // One labelled count for each table a staging writes, so an empty store reads imports|0 to
  // contents|0 and a mismatch names the table that kept rows. Threads and interactions are
  // narrowed to imported ones.
  Rows leftovers() {
    return rows(
        "SELECT 'imports',count(*) FROM conversation_imports UNION ALL SELECT 'threads',count(*) FROM threads "
        "WHERE conversation_import_id IS NOT NULL UNION ALL SELECT 'interactions',count(*) FROM interactions i "
        "JOIN threads t ON t.id=i.thread_id WHERE t.conversation_import_id IS NOT NULL UNION ALL SELECT "
        "'turns',count(*) FROM imported_turns UNION ALL SELECT 'contents',count(*) FROM "
        "conversation_import_asset_contents");
  }

  std::optional<product::ProductService> service;
  std::optional<imports::ConversationImportStager> slot;
};

TEST_F(LineStagingTest, TheFixtureStagesItsRowsAndTheReceiptNamesThemInFileOrder) {
  stage_fixture();
  ASSERT_TRUE(slot);
  const auto records = records::read_export_file(staging_fixture_text());
  ASSERT_TRUE(records);
  // The records are variants holding pointers: alternative 0 is the header and alternative 2,
  // picked out below, a turn. The header is a reference into the records, which must stay alive as
  // long as it is used.
  const auto& header = *std::get<0>(records->front());
  const std::string id = slot->import_id();
  EXPECT_EQ(import_rows(), Rows{id + "|pending|staging"}) << "the digest is pending until the body ends";
  EXPECT_EQ(rows("SELECT export_version,producer_json,header_json,created_at FROM conversation_imports"),
            Rows{std::to_string(header.export_version) + "|" + json::write_text(header.producer) + "|" +
                 json::write_text(header) + "|" + header.exported_at});

  std::vector<records::ConversationExportTurn> turns;
  for (const auto& record : *records) {
    if (const auto* turn = std::get_if<2>(&record)) turns.push_back(**turn);
  }
  ASSERT_EQ(turns.size(), 3U);
  // The thread keeps the conversation's own creation time, while its update time is that of the
  // last turn in the file, not the time of the import. It belongs to no project.
  EXPECT_EQ(
      rows("SELECT title,project_id,created_at,updated_at,harness_configuration_name,permission_profile_id "
           "FROM threads WHERE conversation_import_id IS NOT NULL"),
      Rows{header.conversation.title + "|NULL|" + header.conversation.created_at + "|" + turns.back().created_at + "|" +
           header.conversation.harness_configuration_name + "|" + header.conversation.permission_profile_id});
  Rows interactions;
  for (const auto& turn : turns) {
    const auto& c = turn.completion;
    const std::string receipt =
        c.effective_permission_receipt ? json::write_text(*c.effective_permission_receipt) : "NULL";
    // The status is written as JSON and loses its quotes, since the column holds the bare word:
    // "accepted" is ten characters with its quotes, and substr(1, 8) leaves the eight between
    // them. The closing NULL is the graph node, which staging does not know yet.
    interactions.push_back(std::to_string(turn.sequence) + "|" + turn.text + "|" + turn.created_at + "|" +
                           json::write_text(c.status).substr(1, json::write_text(c.status).size() - 2) + "|" +
                           c.harness_configuration_name.value_or("NULL") + "|" +
                           c.harness_configuration_digest.value_or("NULL") + "|" + c.error.value_or("NULL") + "|" +
                           c.permission_profile_id + "|" + c.effective_execution_digest.value_or("NULL") + "|" +
                           receipt + "|NULL");
  }
  EXPECT_EQ(rows("SELECT sequence,text,created_at,completion_status,harness_configuration_name,"
                 "harness_configuration_digest,completion_error,permission_profile_id,effective_execution_digest,"
                 "effective_permission_receipt_json,graph_node_id FROM interactions WHERE thread_id IN (SELECT id FROM "
                 "threads WHERE conversation_import_id IS NOT NULL) ORDER BY sequence"),
            interactions);
  // The stored turn is the file's record without its tag and without its
  // text, which the interaction holds; it reads back as the file's record.
  const auto stored = rows(
      "SELECT source_turn_id,source_origin_json,source_completion_json FROM imported_turns it "
      "JOIN interactions i ON i.id=it.product_interaction_id ORDER BY i.sequence");
  ASSERT_EQ(stored.size(), 3U);
  for (std::size_t index = 0; index < turns.size(); ++index) {
    auto without_text = turns[index];
    without_text.text.clear();
    EXPECT_EQ(stored[index],
              turns[index].id + "|" + json::write_text(turns[index].origin) + "|" + json::write_text(without_text));
    EXPECT_EQ(stored[index].find("recordType"), std::string::npos);
    auto read_back = staging_run(product::staged_conversation_turn(*service, id, turns[index].id));
    ASSERT_TRUE(read_back) << read_back.error().display();
    EXPECT_EQ(*read_back, turns[index]);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM conversation_import_asset_contents"), Rows{"1"});

  // The digest is recorded as it is handed over and not computed from the lines, so a made-up one
  // of 64 digits will do. Finishing fills in the digest but leaves the state at staging; it does
  // not publish.
  auto receipt = staging_run(slot->finish("sha256:" + std::string(64, 'a')));
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(import_rows(), Rows{id + "|sha256:" + std::string(64, 'a') + "|staging"});
  const auto thread_id = rows("SELECT id FROM threads WHERE conversation_import_id IS NOT NULL");
  const auto interaction_ids = rows(
      "SELECT id FROM interactions WHERE thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NOT "
      "NULL) ORDER BY sequence");
  // The receipt is spelled out as text to pin its key order and its nulls as well as its values.
  // The thread and interaction ids come from the database because the store assigns them. With no
  // skipped inputs, the object closes right after the turns.
  std::string expected = R"({"importId":")" + id + R"(","sourceSha256":"sha256:)" + std::string(64, 'a') +
                         R"(","threadId":)" + thread_id.at(0) + R"(,"title":")" + header.conversation.title +
                         R"(","producer":)" + json::write_text(header.producer) + R"(,"turns":[)";
  for (std::size_t index = 0; index < turns.size(); ++index) {
    // The separator is a plain character pointer, so the piece after it is made a std::string; two
    // pointers could not be added.
    expected += (index == 0 ? "" : ",") + std::string(R"({"sourceTurnId":")") + turns[index].id + R"(","sequence":)" +
                std::to_string(turns[index].sequence) + R"(,"interactionId":)" + interaction_ids.at(index) +
                R"(,"graphNodeId":null,"rootLayerId":null,"completionStatus":)" +
                json::write_text(turns[index].completion.status) + "}";
  }
  expected += "]}";
  EXPECT_EQ(json::write_text(*receipt), expected);
}

TEST_F(LineStagingTest, RefusedLinesAnswerTheirTextsAndLeaveWhatTheRulesSay) {
  const auto lines = staging_fixture_lines();
  struct Case {
    std::string name;
    std::vector<std::string> before;  // staged first, each must pass
    std::string line;
    std::string failure;
    bool staged_after;  // an import stays for the route to abort
  };
  // The failure is compared as a prefix, because the text for a record that cannot be read goes on
  // with the reader's own message. The overlong line is one blank more than the limit of 16777216
  // bytes; it is refused for its length and not as bad JSON, so the length is checked first.
  const std::vector<Case> cases = {
      {"a turn first", {}, lines[3], "the first JSONL record must be the single header", false},
      {"a content first", {}, lines[1], "the first JSONL record must be the single header", false},
      {"a second header", {lines[0]}, lines[0], "only the first JSONL record may be a header", true},
      {"an empty line", {lines[0], lines[1]}, "", "JSONL line 3 is empty", true},
      {"not JSON", {}, "{", "invalid JSONL record on line 1: ", false},
      {"an unknown record type", {}, R"({"recordType":"footer"})", "invalid JSONL record on line 1: ", false},
      {"a line past the limit",
       {},
       std::string(records::export_line_limit + 1, ' '),
       "JSONL line 1 exceeds the V1 16777216-byte line limit",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no stager and no imported rows, otherwise the import left by the case
    // before would change both the answer and the count. Threads name their import, so they are
    // deleted before it.
    slot.reset();
    exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
    std::size_t number = 0;
    // Numbers run on from the lines staged before: with two of them the tested line is number 3,
    // as the empty-line case expects in its text.
    for (const auto& before : c.before) ASSERT_FALSE(line(before, ++number));
    auto failure = line(c.line, ++number);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->substr(0, c.failure.size()), c.failure);
    // The slot and the table must agree. A refusal before any header leaves neither a stager nor a
    // row, while one after the header leaves both, so the caller still has an import to abort.
    EXPECT_EQ(slot.has_value(), c.staged_after);
    EXPECT_EQ(import_rows().size(), c.staged_after ? 1U : 0U);
  }
}

TEST_F(LineStagingTest, AHeaderTheValidatorRefusesWritesNothing) {
  auto header = staging_fixture_lines()[0];
  // The search text is 17 characters long, the length replaced below. The record stays well-formed
  // JSON, so it is the version that is refused and not the syntax. Were the text not found,
  // replace would throw on npos.
  const auto at = header.find(R"("exportVersion":4)");
  ASSERT_NE(at, std::string::npos);
  header.replace(at, 17, R"("exportVersion":99)");
  auto failure = line(header, 1);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(slot);
  EXPECT_EQ(leftovers(), (Rows{"imports|0", "threads|0", "interactions|0", "turns|0", "contents|0"}));
}

TEST_F(LineStagingTest, AbortRemovesTheStagingAndAFailedRemovalIsCleanupFailed) {
  stage_fixture();
  ASSERT_TRUE(slot);
  // An abort answers with an error even when the removal succeeds: the line's failure comes back
  // as Invalid behind a fixed prefix. CleanupFailed is kept for a removal that fails.
  auto aborted = staging_run(slot->abort("JSONL line 9 is empty"));
  ASSERT_TRUE(aborted.get_if<imports::ConversationImportError::Invalid>());
  EXPECT_EQ(aborted.display(), "invalid conversation import: JSONL line 9 is empty");
  EXPECT_EQ(leftovers(), (Rows{"imports|0", "threads|0", "interactions|0", "turns|0", "contents|0"}));

  // Removed meanwhile: the next write and the removal both find no staging.
  slot.reset();
  const auto lines = staging_fixture_lines();
  ASSERT_FALSE(line(lines[0], 1));
  ASSERT_TRUE(staging_run(product::remove_conversation_import(*service, slot->import_id())));
  auto refused = line(lines[1], 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "product database schema is incompatible: conversation import is not staged");
  // The removal fails for the same reason as the write, and the error carries both texts apart, so
  // the cause of the abort is not lost behind the failed cleanup.
  auto failed = staging_run(slot->abort(*refused));
  const auto* cleanup = failed.get_if<imports::ConversationImportError::CleanupFailed>();
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->failure, *refused);
  EXPECT_EQ(cleanup->cleanup_error, "product database schema is incompatible: conversation import is not staged");
}

TEST_F(LineStagingTest, APublishedImportTakesNoFurtherTurn) {
  const auto lines = staging_fixture_lines();
  // The first four lines are the header, the content and two turns, which gives the count of 2 at
  // the end. The fifth is a sound turn.
  for (std::size_t index = 0; index < 4; ++index) ASSERT_FALSE(line(lines[index], index + 1));
  // The state is changed by SQL behind the stager, which still holds the import. The refusal of
  // the next turn thus comes from the write finding no staging import, not from anything the
  // stager remembers.
  exec("UPDATE conversation_imports SET state='published',published_at='2000'");
  auto refused = line(lines[4], 5);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "database operation failed: no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(rows("SELECT count(*) FROM imported_turns"), Rows{"2"});
}

// Queued lines wait for a write of their own: nothing of them shows before
// it, all of them after it, and when the staging fails a refusal of a queued
// (earlier) line is the failure reported, as a line-by-line staging would
// have met it first.
TEST_F(LineStagingTest, QueuedLinesWaitForTheirWriteAndAnEarlierRefusalIsReported) {
  const auto lines = staging_fixture_lines();
  // The header goes through the same queued call, yet the slot is filled as soon as it returns;
  // the later lines need it to queue into.
  auto queued = [&](std::size_t index) {
    return staging_run(imports::process_line(lines[index], index + 1, slot, *service, imports::LineWrite::queued));
  };
  ASSERT_FALSE(queued(0));
  ASSERT_TRUE(slot);
  for (std::size_t index = 1; index < 4; ++index) ASSERT_FALSE(queued(index));
  EXPECT_TRUE(slot->has_queued());
  // UNION ALL matters here: a plain UNION would fold two equal counts of 0 into a single row.
  EXPECT_EQ(rows("SELECT count(*) FROM imported_turns UNION ALL SELECT count(*) FROM "
                 "conversation_import_asset_contents"),
            (Rows{"0", "0"}));
  ASSERT_TRUE(staging_run(slot->flush()));
  EXPECT_FALSE(slot->has_queued());
  EXPECT_EQ(rows("SELECT count(*) FROM imported_turns UNION ALL SELECT count(*) FROM "
                 "conversation_import_asset_contents"),
            (Rows{"2", "1"}));
  // This third turn is left in the queue on purpose. The receipt's 3 turns are the two flushed
  // above and this one, which finish has to write before it reads the turns back.
  ASSERT_FALSE(queued(4));
  auto receipt = staging_run(slot->finish("sha256:" + std::string(64, 'b')));
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->turns.size(), 3U) << "finish writes the queue first";
  EXPECT_EQ(rows("SELECT count(*) FROM imported_turns"), Rows{"3"});

  slot.reset();
  exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
  ASSERT_FALSE(queued(0));
  ASSERT_FALSE(queued(1));
  // The staging goes behind the stager's back: the queued content is
  // refused when it is written, before the later line's failure counts.
  ASSERT_TRUE(staging_run(product::remove_conversation_import(*service, slot->import_id())));
  auto aborted = staging_run(slot->abort("JSONL line 3 is empty"));
  const auto* cleanup = aborted.get_if<imports::ConversationImportError::CleanupFailed>();
  ASSERT_TRUE(cleanup) << aborted.display();
  EXPECT_EQ(cleanup->failure, "product database schema is incompatible: conversation import is not staged");
  EXPECT_FALSE(slot->has_queued());
}

// Whether a task started after the operation ran while the operation was
// pending, on one serving thread: work done inline would end first.
template <class T>
bool leaves_the_thread_to_others(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  bool other_ran = false;
  std::optional<bool> ran_meanwhile;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await std::move(operation);
    ran_meanwhile = other_ran;
  });
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    other_ran = true;
    co_return;
  });
  io.run();
  return ran_meanwhile.value_or(false);
}

// A line is read and checked on the blocking pool, so a long line does not
// hold a serving thread: a queued line writes nothing, and a refused header
// nothing either, yet each lets the other task run before it answers.
TEST_F(LineStagingTest, LinesAreReadAndCheckedOffTheServingThread) {
  const auto lines = staging_fixture_lines();
  auto header = lines[0];
  header.replace(header.find(R"("exportVersion":4)"), 17, R"("exportVersion":99)");
  EXPECT_TRUE(leaves_the_thread_to_others(imports::process_line(header, 1, slot, *service)));
  EXPECT_FALSE(slot);
  ASSERT_FALSE(line(lines[0], 1));
  for (std::size_t index = 1; index < lines.size(); ++index) {
    SCOPED_TRACE(index);
    std::optional<std::string> failure;
    // The wrapper keeps the failure that the helper would drop. The coroutine reaches its captures
    // through this lambda, so the lambda has to outlive the run.
    auto staging = [&]() -> boost::asio::awaitable<void> {
      failure = co_await imports::process_line(lines[index], index + 1, slot, *service, imports::LineWrite::queued);
    };
    EXPECT_TRUE(leaves_the_thread_to_others(staging()));
    ASSERT_FALSE(failure) << *failure;
  }
  EXPECT_TRUE(slot->has_queued()) << "the fixture's lines fit one queue";
  auto receipt = staging_run(slot->finish("sha256:" + std::string(64, 'b')));
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->turns.size(), 3U);
}

}  // namespace line_staging_test
