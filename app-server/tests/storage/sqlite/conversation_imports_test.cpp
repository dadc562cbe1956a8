/*
 * Checks how stored conversation imports are read back from SQLite, both by calling the row
 * functions on a connection and by going through the store's coroutines. The fixture writes
 * imports, threads, turns and asset contents as raw rows, so a test can store values that the
 * readers must refuse. Two families of reads are covered: an import still in the staging state,
 * and published imports with their turn records and assets. In both, a wrong state gives an empty
 * result, while a malformed row fails the whole read. Rows are often inserted in the reverse of
 * the expected order, so that insertion order cannot pass for sorting.
 */
#include "app_server/storage/sqlite/conversation_imports.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/statement.h"

namespace conversation_imports_test {

using vostrek::app_server::conversation_export::ConversationExportTurn;
using vostrek::app_server::conversation_export::ExportCompletionStatus;
using vostrek::app_server::conversation_export::ExportTurnOriginAction;
using vostrek::app_server::conversation_export::ExportTurnOriginInvocation;
using vostrek::app_server::conversation_export::ExportTurnOriginUser;
using vostrek::app_server::conversation_export::ExportVisualAssetContent;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::ImportCompletionStatus;
using vostrek::app_server::storage::ImportedTurnExportRecord;
using vostrek::app_server::storage::PublishedConversationImport;
using vostrek::app_server::storage::PublishedConversationTurn;
using vostrek::app_server::storage::StagedConversationImport;
using vostrek::app_server::storage::StagedConversationTurnSummary;
using vostrek::app_server::storage::StorageError;
namespace imports = vostrek::app_server::storage::sqlite::conversation_imports;
namespace json = vostrek::json;

// A turn of the export file with only what the record requires; the text
// `turn_text` writes for it.
ConversationExportTurn minimal_turn(std::string id, std::uint32_t sequence) {
  // The text member is left unset on purpose: the export record test relies on that to see the
  // interaction's own message filled in.
  ConversationExportTurn turn;
  turn.id = std::move(id);
  turn.sequence = sequence;
  turn.created_at = "1000";
  turn.origin = ExportTurnOriginUser{};
  turn.completion.status = ExportCompletionStatus::accepted;
  turn.completion.permission_profile_id = "p";
  return turn;
}

// These two kinds are compared by their bare text, with a prefix that keeps them apart: the same
// words raised as the other kind would still fail a test. Other kinds fall back to the general
// diagnostic.
std::string failure_text(const StorageError& error) {
  if (const auto* schema = error.get_if<StorageError::IncompatibleSchema>()) return "schema: " + schema->text;
  if (const auto* serialization = error.get_if<StorageError::Serialization>()) {
    return "serialization: " + serialization->text;
  }
  return error.diagnostic();
}

// The count is the number of rows a statement changed. 0 means the row was missing or in the wrong
// state, and 2 is refused just as firmly, so the check is for equality with 1 and not for "at
// least one". The caller's message comes back unchanged as the schema error text.
TEST(ConversationImportRows, RequireOneAcceptsExactlyOneChangedRow) {
  for (const std::int64_t changed : {0, 2, -1}) {
    auto refused = imports::require_one(changed, "conversation import is not staged");
    ASSERT_FALSE(refused) << changed;
    EXPECT_EQ(failure_text(refused.error()), "schema: conversation import is not staged");
  }
  EXPECT_TRUE(imports::require_one(1, "conversation import is incomplete or not staged"));
}

// The accepted list is checked in both directions, text to status and status back to text, so the
// two mappings cannot drift apart. Matching is exact and case-sensitive: "accepted" parses and
// "Accepted" does not. Words such as "queued" or "paused" are refused too, and the refused text is
// appended to the error.
TEST(ConversationImportRows, ParsesTheSevenImportedStatusesAndNothingElse) {
  const std::vector<std::pair<std::string, ImportCompletionStatus>> accepted = {
      {"not_started", ImportCompletionStatus::not_started},
      {"running", ImportCompletionStatus::running},
      {"submitted", ImportCompletionStatus::submitted},
      {"waiting_for_approval", ImportCompletionStatus::waiting_for_approval},
      {"accepted", ImportCompletionStatus::accepted},
      {"failed", ImportCompletionStatus::failed},
      {"stopped", ImportCompletionStatus::stopped},
  };
  for (const auto& [text, status] : accepted) {
    auto parsed = imports::parse_completion_status(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, status);
    EXPECT_EQ(vostrek::app_server::storage::import_completion_status_text(status), text);
  }
  for (const std::string text : {"queued", "preparing", "paused", "interrupted", "profile_pending", "Accepted", ""}) {
    auto refused = imports::parse_completion_status(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(failure_text(refused.error()), "serialization: stored import completion status is invalid: " + text);
  }
}

// Adds raw row writers to the shared product fixture. Rows go in directly, without the staging
// functions, which lets a test choose the state, the timestamps and even malformed JSON. An import
// is written before the thread that names it, and the thread before its interactions and turns.
class ConversationImportsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void import(std::string_view id, std::string_view state, std::string_view created_at, int version = 3) {
    // Values are pasted into the SQL, so an id must not contain a quote. The hash and header are
    // derived from the id: "imp-s" gives "sha-imp-s" and {"header":"imp-s"}, which the expected
    // values below repeat. A published import gets published_at 9000 whatever its id, and a
    // staging one gets NULL.
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
        "created_at,published_at) VALUES ('" +
        std::string(id) + "','sha-" + std::string(id) + "'," + std::to_string(version) + ",'{}','{\"header\":\"" +
        std::string(id) + "\"}','" + std::string(state) + "','" + std::string(created_at) + "'," +
        (state == "published" ? "'9000'" : "NULL") + ")");
  }

  std::int64_t imported_thread(std::string_view import_id) {
    // The id is passed with its SQL quotes already around it, as a string literal for the extra
    // column.
    return thread("imported", "conversation_import_id", "'" + std::string(import_id) + "'");
  }

  void turn(std::string_view import_id, std::string_view turn_id, std::int64_t interaction_id,
            std::string_view origin = R"({"kind":"user"})", std::string_view completion = "") {
    // The default completion JSON says sequence 1 whatever sequence the interaction has. Tests
    // that expect another sequence therefore show that it was read from the interaction row and
    // not from this JSON.
    const std::string completion_text =
        completion.empty() ? json::write_text(minimal_turn(std::string(turn_id), 1)) : std::string(completion);
    // Origin and completion are bound as parameters, so text with quotes, or text that is not JSON
    // at all, reaches the table unchanged.
    auto done = connection->execute(
        "INSERT INTO imported_turns(conversation_import_id,source_turn_id,product_interaction_id,source_origin_json,"
        "source_completion_json) VALUES (?1,?2,?3,?4,?5)",
        import_id, turn_id, interaction_id, origin, completion_text);
    // ASSERT leaves this helper but not the test that called it, so a failed insert is reported
    // here and the test body carries on.
    ASSERT_TRUE(done) << done.error().text();
  }

  void asset(std::string_view import_id, std::string_view digest, std::string_view content) {
    // The digest column and the JSON are given separately, and nothing here compares them. A test
    // that wants a readable asset passes the same digest to both.
    auto done = connection->execute(
        "INSERT INTO conversation_import_asset_contents(conversation_import_id,digest_sha256,content_json) "
        "VALUES (?1,?2,?3)",
        import_id, digest, content);
    ASSERT_TRUE(done) << done.error().text();
  }

  static std::string content_json(std::string_view digest) {
    // The members other than the digest are fixed and must stay equal to those built by the
    // `expect` lambda in the asset test.
    return R"({"digestSha256":")" + std::string(digest) +
           R"(","mediaType":"image/png","byteLength":2,"contentBase64":"AAE="})";
  }

  template <class T, class Read>
  T on_store(Read read) {
    // The coroutine runs on this thread, inside run(). Calling get() first would block forever,
    // since nothing else drives the io_context. Once run() returns the coroutine has finished, so
    // the caller's locals that it captured by reference were alive throughout. An exception thrown
    // inside it is rethrown by get().
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, read, boost::asio::use_future);
    io.run();
    return future.get();
  }
};

// Reads one staging import with its thread and turns, then repeats the read through the store and
// expects the same value.
TEST_F(ConversationImportsTest, StagedImportCarriesItsThreadAndTurnsInSequenceOrder) {
  import("imp-s", "staging", "2000");
  const auto thread_id = imported_thread("imp-s");
  // Sequence 2 is inserted before sequence 1, and its turn row as well, so neither row ids nor
  // insertion order give the expected order turn:a, turn:b.
  const auto second = interaction(thread_id, 2, "accepted");
  const auto first = interaction(thread_id, 1, "waiting_for_approval");
  turn("imp-s", "turn:b", second);
  turn("imp-s", "turn:a", first);
  import("imp-p", "published", "2001");
  interaction(imported_thread("imp-p"), 1, "accepted");

  auto staged = imports::staged_import(*connection, "imp-s");
  ASSERT_TRUE(staged) << staged.error().display();
  // turn:b is expected with sequence 2 although its stored completion JSON says 1: the sequence
  // and the status come from the interaction row.
  const StagedConversationImport expected{
      .source_sha256 = "sha-imp-s",
      .header_json = R"({"header":"imp-s"})",
      .thread_id = thread_id,
      .turns = {{"turn:a", 1, InteractionId{first}, ImportCompletionStatus::waiting_for_approval},
                {"turn:b", 2, InteractionId{second}, ImportCompletionStatus::accepted}}};
  // The read yields an optional inside the result. Comparing it with a plain import also fails
  // when the optional is empty.
  EXPECT_EQ(*staged, expected);

  // A published import and an unknown id are not staging.
  for (const std::string id : {"imp-p", "imp-x"}) {
    auto none = imports::staged_import(*connection, id);
    // An import that is not staging is a successful read holding nothing, not an error, so the two
    // outcomes are tested apart.
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none) << id;
  }

  auto through_store = on_store<std::string>([&]() -> boost::asio::awaitable<std::string> {
    auto read = co_await store->staged_conversation_import("imp-s");
    if (!read) co_return read.error().display();
    // Three things are checked in turn: that the read succeeded, that it found an import, and that
    // the import equals the one expected. A failure returns its error text, which then shows up in
    // the assertion below.
    co_return *read&&** read == expected ? "same" : "different";
  });
  EXPECT_EQ(through_store, "same");
}

// A stored sequence is a 64-bit integer in SQLite but a 32-bit unsigned one in the result, so the
// reader has to check the range before it narrows the value.
TEST_F(ConversationImportsTest, StagedTurnWithAStatusOrSequenceOutsideItsRangeFailsTheRead) {
  struct Case {
    std::int64_t sequence;
    std::string status;
    std::string failure;
  };
  // 4294967296 is 2^32, one past the largest sequence. Plain narrowing would turn it into 0, and
  // -1 into 4294967295, both of which look valid; the test demands an error instead.
  const std::vector<Case> cases = {
      {1, "queued", "serialization: stored import completion status is invalid: queued"},
      {4294967296, "accepted", "serialization: stored import sequence is invalid"},
      {-1, "accepted", "serialization: stored import sequence is invalid"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    // A separate import for each case, imp-0 to imp-2, keeps the bad rows of one case out of the
    // read of the next.
    const std::string id = "imp-" + std::to_string(index);
    import(id, "staging", "2000");
    const auto thread_id = imported_thread(id);
    // A good turn first: the bad one still fails the whole read.
    turn(id, "turn:good", interaction(thread_id, 0, "accepted"));
    turn(id, "turn:bad", interaction(thread_id, c.sequence, c.status));
    auto staged = imports::staged_import(*connection, id);
    ASSERT_FALSE(staged) << c.failure;
    EXPECT_EQ(failure_text(staged.error()), c.failure);
  }
  // The largest sequence still reads.
  import("imp-max", "staging", "2000");
  const auto thread_id = imported_thread("imp-max");
  turn("imp-max", "turn:max", interaction(thread_id, 4294967295, "stopped"));
  auto staged = imports::staged_import(*connection, "imp-max");
  ASSERT_TRUE(staged) << staged.error().display();
  ASSERT_EQ((*staged)->turns.size(), 1u);
  // 4294967295 is 2^32 - 1, the upper edge of the range, and must arrive without being refused or
  // changed.
  EXPECT_EQ((*staged)->turns[0].sequence, 4294967295u);
}

// Published imports are ordered by created_at, newest first: 3000 comes before 1000. Both have the
// same published_at, 9000, so that column cannot produce the order. The staging import has the
// latest created_at, 5000, and would lead the list if the state were not filtered.
TEST_F(ConversationImportsTest, PublishedImportsComeNewestFirstWithTurnsInSequenceOrder) {
  import("imp-old", "published", "1000");
  import("imp-new", "published", "3000");
  import("imp-staging", "staging", "5000");
  const auto old_thread = imported_thread("imp-old");
  const auto new_thread = imported_thread("imp-new");
  interaction(imported_thread("imp-staging"), 1, "accepted");
  const auto old_turn = interaction(old_thread, 1, "accepted", "graph_node_id", "41");
  // This interaction has no graph node, so its turn is expected with nullopt where the others
  // carry 41 and 42. It is also inserted before `early`, which has the lower sequence.
  const auto late = interaction(new_thread, 2, "stopped");
  const auto early = interaction(new_thread, 1, "failed", "graph_node_id", "42");
  turn("imp-old", "turn:o", old_turn);
  turn("imp-new", "turn:late", late);
  turn("imp-new", "turn:early", early);

  // The status is kept here as stored text, unlike the staged read, which parses it into an enum.
  const std::vector<PublishedConversationImport> expected = {
      {"imp-new",
       "sha-imp-new",
       R"({"header":"imp-new"})",
       new_thread,
       {{"turn:early", InteractionId{early}, 42, "failed"},
        {"turn:late", InteractionId{late}, std::nullopt, "stopped"}}},
      {"imp-old",
       "sha-imp-old",
       R"({"header":"imp-old"})",
       old_thread,
       {{"turn:o", InteractionId{old_turn}, 41, "accepted"}}},
  };
  auto published = imports::published_imports(*connection);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(*published, expected);

  auto through_store = on_store<std::string>([&]() -> boost::asio::awaitable<std::string> {
    auto read = co_await store->published_conversation_imports();
    if (!read) co_return read.error().display();
    co_return *read == expected ? "same" : "different";
  });
  EXPECT_EQ(through_store, "same");
}

// Export records join data from several rows: the origin from its own column, the turn from the
// completion JSON, the version from the import, and a missing text from the interaction.
TEST_F(ConversationImportsTest, ImportedTurnRecordsOfAPublishedThreadParseOriginAndTurn) {
  import("imp-p", "published", "1000", 4);
  const auto thread_id = imported_thread("imp-p");
  const auto second = interaction(thread_id, 2, "accepted");
  const auto first = interaction(thread_id, 1, "accepted");
  // The origin column says action while the origin inside the completion JSON says user. The
  // record keeps both, each in its own place. The completion members are also out of order, with
  // an unknown `more` among them.
  turn("imp-p", "turn:2", second, R"({"kind":"action","source_turn_id":"turn:1","source_action_id":"action:9"})",
       R"({"sequence":2,"id":"turn:2","more":[],"createdAt":"1000","text":"","origin":{"kind":"user"},)"
       R"("completion":{"status":"accepted","permissionProfileId":"p"}})");
  // Here `kind` comes after the member it governs, so the parser may not depend on the tag being
  // first.
  turn("imp-p", "turn:1", first, R"({"invocation_id":"invocation:1","kind":"invocation"})");
  import("imp-s", "staging", "1000");
  const auto staging_thread = imported_thread("imp-s");
  turn("imp-s", "turn:s", interaction(staging_thread, 1, "accepted"));
  const auto ordinary = thread("ordinary");
  interaction(ordinary, 1, "accepted");

  using Record = ImportedTurnExportRecord;
  auto records = imports::imported_turn_export_records(*connection, thread_id);
  ASSERT_TRUE(records) << records.error().display();
  // A turn stored without its text takes its interaction's.
  auto second_turn = minimal_turn("turn:2", 2);
  // "message 2" is the text the shared fixture gives the interaction with sequence 2.
  second_turn.text = "message 2";
  auto first_turn = minimal_turn("turn:1", 1);
  first_turn.text = "message 1";
  const std::vector<Record> expected = {
      // By interaction id, not by sequence; the unknown key is skipped.
      {second, "turn:2", ExportTurnOriginAction{"turn:1", "action:9"}, second_turn, 4},
      {first, "turn:1", ExportTurnOriginInvocation{"invocation:1"}, first_turn, 4},
  };
  EXPECT_EQ(*records, expected);

  // A thread whose import is still staging, a thread without an import and an id this test did not
  // create give an empty list, not an error.
  for (const auto other : {staging_thread, ordinary, std::int64_t{999}}) {
    auto none = imports::imported_turn_export_records(*connection, other);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty()) << other;
  }
}

TEST_F(ConversationImportsTest, FirstUnreadableImportedTurnFailsTheWholeRead) {
  struct Case {
    std::string origin;
    std::string completion;
    std::string failure;
  };
  // In the first case both columns are bad and the origin's fault is expected, so the origin is
  // parsed before the completion. Columns in the messages count from 1 and point at the last
  // character read: 43 is the closing brace of the origin text, and 26 the closing quote of "one".
  const std::vector<Case> cases = {
      {R"({"kind":"action","source_turn_id":"turn:1"})", R"({"id":"x","sequence":"one"})",
       "serialization: missing field `source_action_id` at line 1 column 43"},
      {R"({"kind":"user"})", R"({"id":"x","sequence":"one"})",
       "serialization: sequence: invalid type: string \"one\", expected u32 at line 1 column 26"},
      {R"({"kind":"user"})", R"({"id":"x","sequence":4294967296})",
       "serialization: sequence: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const std::string id = "imp-" + std::to_string(index);
    import(id, "published", "1000");
    const auto thread_id = imported_thread(id);
    turn(id, "turn:bad", interaction(thread_id, 1, "accepted"), c.origin, c.completion);
    // A later row that also fails, differently: the first row's fault wins.
    turn(id, "turn:later", interaction(thread_id, 2, "accepted"), "[]", "{}");
    auto records = imports::imported_turn_export_records(*connection, thread_id);
    ASSERT_FALSE(records) << c.failure;
    EXPECT_EQ(failure_text(records.error()), c.failure);
  }
}

TEST_F(ConversationImportsTest, ExportVersionBeyondThirtyTwoBitsIsAColumnFault) {
  import("imp-v", "published", "1000", 0);
  // The helper takes the version as an int, which cannot hold 2^32, so the oversized value is put
  // in afterwards with an UPDATE.
  exec("UPDATE conversation_imports SET export_version=4294967296 WHERE id='imp-v'");
  const auto thread_id = imported_thread("imp-v");
  // The origin is unreadable as well, which would give a serialization error if it were parsed
  // before the version column was checked.
  turn("imp-v", "turn:1", interaction(thread_id, 1, "accepted"), "not json at all");
  auto records = imports::imported_turn_export_records(*connection, thread_id);
  ASSERT_FALSE(records);
  // Column 4 is read before the origin text, so its fault is the one shown.
  EXPECT_EQ(records.error().kind(), StorageError::Kind::database);
  EXPECT_NE(records.error().display().find("4294967296"), std::string::npos) << records.error().display();
}

TEST_F(ConversationImportsTest, AssetContentsOfAPublishedThreadByDigest) {
  import("imp-p", "published", "1000");
  const auto thread_id = imported_thread("imp-p");
  interaction(thread_id, 1, "accepted");
  // "bb" is stored before "aa", and the result is expected in digest order.
  asset("imp-p", "bb", content_json("bb"));
  asset("imp-p", "aa", content_json("aa"));
  import("imp-s", "staging", "1000");
  const auto staging_thread = imported_thread("imp-s");
  interaction(staging_thread, 1, "accepted");
  asset("imp-s", "cc", content_json("cc"));

  auto contents = imports::imported_asset_contents(*connection, thread_id);
  ASSERT_TRUE(contents) << contents.error().display();
  const auto expect = [](std::string digest) {
    return ExportVisualAssetContent{
        .digest_sha256 = std::move(digest), .media_type = "image/png", .byte_length = 2, .content_base64 = "AAE="};
  };
  EXPECT_EQ(*contents, (std::vector<ExportVisualAssetContent>{expect("aa"), expect("bb")}));
  auto staging = imports::imported_asset_contents(*connection, staging_thread);
  ASSERT_TRUE(staging) << staging.error().display();
  EXPECT_TRUE(staging->empty());

  // "ab" sorts between the two good digests. Its negative byteLength does not fit an unsigned
  // 64-bit integer, and the read fails as a whole instead of returning "aa" and "bb" without it.
  asset("imp-p", "ab", R"({"digestSha256":"ab","mediaType":"image/png","byteLength":-2,"contentBase64":""})");
  auto broken = imports::imported_asset_contents(*connection, thread_id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(failure_text(broken.error()),
            "serialization: byteLength: invalid value: integer `-2`, expected u64 at line 1 column 60");
}

}  // namespace conversation_imports_test
