// The product service's reads of imported conversations and the removal of
// a staging import, over a real product store.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_records.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace conversation_reads_test {

namespace product = vostrek::app_server::product;
namespace json = vostrek::json;
using namespace vostrek::app_server::conversation_export;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;

// Binary mode keeps the file's bytes as they are, which the last test's byte comparison rests on.
// A file that cannot be opened gives an empty string here rather than a failure; the last test's
// line count would show it.
std::string fixture_text() {
  std::ifstream in(std::filesystem::path(VOSTREK_EXPORT_DATA) / "conversation.jsonl", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture file's lines, as it holds them.
std::vector<std::string> fixture_lines() {
  std::vector<std::string> lines;
  std::istringstream in(fixture_text());
  // getline drops the newline, and a final newline adds no empty entry, so lines[0] is the file's
  // first line and the indexes below match the file.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The bytes of the value after `key` in `line`, up to `next`.
std::string value_between(const std::string& line, std::string_view key, std::string_view next) {
  // A failed search is reported with EXPECT and an early return, because ASSERT cannot be used in
  // a function that returns a value. Without the return, npos would go into the length arithmetic
  // below.
  const auto start = line.find(key);
  EXPECT_NE(start, std::string::npos) << key;
  if (start == std::string::npos) return {};
  // The search for `next` begins after the key, so text inside the key cannot match. It stops at
  // the first hit, so `next` must not also occur inside the value.
  const auto end = line.find(next, start + key.size());
  EXPECT_NE(end, std::string::npos) << next;
  if (end == std::string::npos) return {};
  // With the line {"a":12,"b":3}, the key "a": and next ,"b" the start is 1, the key size 4 and
  // the end 7, so this takes 7 - 1 - 4 = 2 characters from position 5: 12.
  return line.substr(start + key.size(), end - start - key.size());
}

// Reads the whole fixture file and copies out its first record, which has to be the header, the
// first alternative of the record variant. When the read fails the test is marked failed and an
// empty header comes back, so callers must cope with one that has no invocations.
ConversationExportHeader fixture_header() {
  auto records = read_export_file(fixture_text());
  EXPECT_TRUE(records) << records.error().text();
  if (!records) return {};
  return *std::get<0>(records->front());
}

// A turn with only what the record requires.
ConversationExportTurn turn_record(std::string id, std::uint32_t sequence) {
  // Tests call this once to store a turn and again to state what should be read back, so both
  // calls need the same id and sequence. Every other field is fixed.
  ConversationExportTurn turn;
  turn.id = std::move(id);
  turn.sequence = sequence;
  turn.created_at = "1000";
  turn.text = "hello";
  turn.origin = ExportTurnOriginUser{};
  turn.completion.status = ExportCompletionStatus::accepted;
  turn.completion.permission_profile_id = "bounded";
  return turn;
}

// The fixture's one invocation and a second one made from it.
std::string two_invocations_header() {
  auto header = fixture_header();
  // front() on an empty vector is undefined; the list is empty when fixture_header could not read
  // the file and has already recorded that failure.
  if (header.invocations.empty()) return {};
  // This is a copy, not a reference, so changing it leaves the first invocation alone and
  // push_back may move the vector's storage freely.
  auto second = header.invocations.front();
  second.id = "invocation:i2";
  second.lifecycle = "failed";
  header.invocations.push_back(std::move(second));
  return json::write_text(header);
}

// Runs one coroutine to its end on an io_context of its own, so a test can call the service's
// asynchronous reads as plain functions. The optional lets T be a type without a default
// constructor.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  // run() blocks until no work is left. The dereference after it relies on the coroutine having
  // filled `result` by then, so the operation must not wait on anything outside this io_context.
  io.run();
  return std::move(*result);
}

// Turns an error into a short text that tests can compare. Errors that did not come from storage
// keep their display text; schema and serialization errors get a prefix before their own text, and
// a database error becomes a single word, so no test depends on the database's wording.
std::string failure_text(const product::ProductError& error) {
  const auto* storage = error.get_if<product::ProductError::Storage>();
  if (storage == nullptr) return error.display();
  if (const auto* schema = storage->error.get_if<StorageError::IncompatibleSchema>()) return "schema: " + schema->text;
  if (const auto* serialization = storage->error.get_if<StorageError::Serialization>()) {
    return "serialization: " + serialization->text;
  }
  if (storage->error.kind() == StorageError::Kind::database) return "database";
  return storage->error.diagnostic();
}

// Gives each test a product service over the base fixture's store. Rows are written straight
// through the connection, so a test can set up states such as a broken header, and are then read
// back through the service.
class ConversationReadsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    // The base SetUp has to come first, because the service is built on the store dereferenced
    // here.
    service.emplace(*store, false);
  }
  void TearDown() override {
    // The service goes before the base fixture takes down the store it was built on; the reverse
    // order would leave it holding a store that is gone.
    service.reset();
    ProductRowsTest::TearDown();
  }

  // An import in `state` with its one thread and one turn per id; the
  // thread's id.
  std::int64_t imported(std::string_view import_id, std::string_view state, const std::vector<std::string>& turns,
                        const std::string& header = two_invocations_header()) {
    // published_at is bound as null unless the state is "published". The version 3 written here is
    // the export_version that the turn read is expected to report.
    auto done = connection->execute(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at,"
        "published_at) VALUES (?1,'sha',3,'{}',?2,?3,'1000',?4)",
        import_id, header, state, state == "published" ? std::optional<std::string>("2000") : std::nullopt);
    EXPECT_TRUE(done) << done.error().text();
    // The value is passed as SQL text with its own quotes, so an import id used here must not
    // contain a quote.
    const auto thread_id = thread("imported", "conversation_import_id", "'" + std::string(import_id) + "'");
    std::int64_t sequence = 0;
    for (const auto& turn_id : turns) {
      // The sequence goes up before use, so turns count from 1: {"t1", "t2"} become 1 and 2. The
      // stored completion carries the same number, which is why tests compare with
      // turn_record("t2", 2).
      const auto interaction_id = interaction(thread_id, ++sequence, "accepted");
      auto turn = connection->execute(
          "INSERT INTO imported_turns(conversation_import_id,source_turn_id,product_interaction_id,source_origin_json,"
          "source_completion_json) VALUES (?1,?2,?3,'{\"kind\":\"user\"}',?4)",
          import_id, turn_id, interaction_id,
          json::write_text(turn_record(turn_id, static_cast<std::uint32_t>(sequence))));
      EXPECT_TRUE(turn) << turn.error().text();
    }
    // The digests go in as "bb" then "aa", so a read that returns "aa" first shows that it sorts
    // by digest and does not follow insertion order.
    for (const std::string digest : {"bb", "aa"}) {
      auto asset = connection->execute(
          "INSERT INTO conversation_import_asset_contents(conversation_import_id,digest_sha256,content_json) "
          "VALUES (?1,?2,?3)",
          import_id, digest,
          R"({"digestSha256":")" + digest + R"(","mediaType":"image/png","byteLength":2,"contentBase64":"AAE="})");
      EXPECT_TRUE(asset) << asset.error().text();
    }
    return thread_id;
  }

  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }

  // Every row the removal may touch.
  Rows import_rows() {
    // Each row starts with the name of its kind and each query has a fixed order, so two calls can
    // be compared as whole lists and a difference names the row that changed.
    Rows out = rows("SELECT 'import '||id||' '||state FROM conversation_imports ORDER BY id");
    // Joining text with NULL gives NULL in SQL, so without COALESCE a thread that belongs to no
    // import would lose its id from the list.
    for (auto& row : rows("SELECT 'thread '||id||' '||COALESCE(conversation_import_id,'-') FROM threads ORDER BY id"))
      out.push_back(std::move(row));
    for (auto& row : rows("SELECT 'interaction '||id FROM interactions ORDER BY id")) out.push_back(std::move(row));
    for (auto& row : rows("SELECT 'turn '||conversation_import_id||' '||source_turn_id FROM imported_turns "
                          "ORDER BY 1"))
      out.push_back(std::move(row));
    for (auto& row : rows("SELECT 'asset '||conversation_import_id||' '||digest_sha256 FROM "
                          "conversation_import_asset_contents ORDER BY 1"))
      out.push_back(std::move(row));
    return out;
  }

  // An optional because the service can only be built in SetUp, once the store exists, and must be
  // destroyed in TearDown before it.
  std::optional<product::ProductService> service;
};

// The three reads share one rule: a thread without a published import gives an empty list, not an
// error. The staging import holds the same kinds of rows as the published one, so its empty
// results come from its state and not from missing data.
TEST_F(ConversationReadsTest, OnlyAPublishedImportShowsItsTurnsAssetsAndInvocations) {
  const auto ordinary = thread("ordinary");
  interaction(ordinary, 1);
  const auto staging = imported("imp-s", "staging", {"s1"});
  const auto published = imported("imp-p", "published", {"t1", "t2"});

  // published + 100 stands for a thread id that does not exist; it too must read as empty.
  for (const auto thread_id : {ordinary, staging, published + 100}) {
    SCOPED_TRACE(thread_id);
    auto turns = run_async(product::imported_turn_export_records(*service, thread_id));
    ASSERT_TRUE(turns) << turns.error().display();
    EXPECT_TRUE(turns->empty());
    auto assets = run_async(product::imported_invocation_asset_contents(*service, thread_id));
    ASSERT_TRUE(assets) << assets.error().display();
    EXPECT_TRUE(assets->empty());
    auto invocations = run_async(product::imported_invocation_export_records(*service, thread_id));
    ASSERT_TRUE(invocations) << invocations.error().display();
    EXPECT_TRUE(invocations->empty());
  }

  auto turns = run_async(product::imported_turn_export_records(*service, published));
  ASSERT_TRUE(turns) << turns.error().display();
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].source_turn_id, "t1");
  EXPECT_EQ((*turns)[0].source_completion, turn_record("t1", 1));
  EXPECT_EQ((*turns)[1].source_completion, turn_record("t2", 2));
  EXPECT_EQ((*turns)[1].export_version, 3u);
  auto assets = run_async(product::imported_invocation_asset_contents(*service, published));
  ASSERT_TRUE(assets) << assets.error().display();
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_EQ((*assets)[0].digest_sha256, "aa");
  EXPECT_EQ((*assets)[1].digest_sha256, "bb");
  auto invocations = run_async(product::imported_invocation_export_records(*service, published));
  ASSERT_TRUE(invocations) << invocations.error().display();
  // The expected invocations come from the same header text that was stored, read by the same
  // reader, so the comparison covers every field and the order of the list.
  auto header = json::read_text<ConversationExportHeader>(two_invocations_header());
  ASSERT_TRUE(header) << header.error().with_path();
  ASSERT_EQ(invocations->size(), 2u);
  EXPECT_EQ(*invocations, header->invocations);
  EXPECT_EQ((*invocations)[1].id, "invocation:i2");

  // A header that no longer reads fails with the reader's own words.
  exec("UPDATE conversation_imports SET header_json='{\"invocations\":7}' WHERE id='imp-p'");
  // The stored text is still valid JSON, but 7 is not a list of invocations, so the failure comes
  // from reading the record and not from parsing.
  auto broken = run_async(product::imported_invocation_export_records(*service, published));
  ASSERT_FALSE(broken);
  // The prefix "serialization: " is 15 characters long; the reader's own words after it are left
  // unchecked.
  EXPECT_EQ(failure_text(broken.error()).substr(0, 15), "serialization: ");
}

// An imported thread has no project; the name its file came with is
// read from a published import's header only.
TEST_F(ConversationReadsTest, AnImportedThreadsProjectNameIsItsPublishedHeaders) {
  // Both headers start from the fixture and differ in the project name alone.
  auto named = fixture_header();
  named.conversation.project_name = "garden";
  auto unnamed = fixture_header();
  unnamed.conversation.project_name.reset();
  const auto ordinary = thread("ordinary");
  interaction(ordinary, 1);
  struct Case {
    std::string name;
    std::int64_t thread;
    std::optional<std::string> project;
  };
  // The imports are created while this list is built. The staging one carries the name "garden" as
  // well, so its expected null can only come from its state.
  const std::vector<Case> cases = {
      {"an ordinary thread", ordinary, std::nullopt},
      {"a staging import", imported("imp-s", "staging", {"t1"}, json::write_text(named)), std::nullopt},
      {"a published import without a name", imported("imp-u", "published", {"t1"}, json::write_text(unnamed)),
       std::nullopt},
      {"a published import", imported("imp-n", "published", {"t1"}, json::write_text(named)), "garden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = run_async(product::imported_project_name(*service, c.thread));
    ASSERT_TRUE(name) << name.error().display();
    EXPECT_EQ(*name, c.project);
  }
  exec("UPDATE conversation_imports SET header_json='{\"conversation\":7}' WHERE id='imp-n'");
  // back() must be the "imp-n" case, whose header was just broken, so a new case belongs before it
  // in the list.
  auto broken = run_async(product::imported_project_name(*service, cases.back().thread));
  ASSERT_FALSE(broken);
  EXPECT_EQ(failure_text(broken.error()).substr(0, 15), "serialization: ");
}

// The expected order is by source message, then action id, then creation time. Time therefore
// decides only between invocations of the same action on the same source.
TEST_F(ConversationReadsTest, ExportInvocationsAreTheThreadsOwnInCreationOrder) {
  const auto thread_id = thread("exported");
  const auto first = interaction(thread_id, 1, "accepted");
  const auto second = interaction(thread_id, 2, "accepted");
  // Sequences 1 and 2 are taken by the two source messages; invoke raises the count first, so the
  // result messages start at 3.
  std::int64_t sequence = 2;
  // (source, action, created_at, authoritative, key); the result is a new message.
  const auto invoke = [&](std::int64_t source, std::int64_t action, std::string_view created_at, bool authoritative,
                          std::string_view key) {
    const auto result = interaction(thread_id, ++sequence);
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "authoritative,invocation_key) VALUES (" +
        std::to_string(source) + "," + std::to_string(action) + "," + std::to_string(result) + ",'" +
        std::string(created_at) + "'," + (authoritative ? "1" : "0") + ",'" + std::string(key) + "')");
    // Only the invocations with a key of their own, k1 and k2, get a submission receipt; those
    // keyed "legacy" have none and must still be exported.
    if (key != "legacy") {
      exec("INSERT INTO invocation_input_submission_receipts(result_interaction_id,attachments_json) VALUES (" +
           std::to_string(result) + ",'[]')");
    }
    return result;
  };
  // Inserted so that the result ids run against the creation times.
  const auto late = invoke(first, 5, "3000", true, "k2");
  // Shares its creation time, 2000, with `legacy` below, so the export needs a further tie-break
  // to put this one first; it has both the lower result id and the smaller key.
  const auto keyed = invoke(first, 5, "2000", true, "k1");
  const auto legacy = invoke(first, 5, "2000", true, "legacy");
  // Has the latest time of all, 9000, and still comes first in the export, because action 2 sorts
  // before action 5 on the same source.
  const auto low_action = invoke(first, 2, "9000", true, "legacy");
  // A legacy duplicate of action 5 in the same scope that lost to `legacy`.
  const auto duplicate = invoke(second, 5, "1000", false, "legacy");
  // Its time, 1000, is earlier than everything on `first`, yet it sorts after all of those because
  // its source is the second message.
  const auto late_source = invoke(second, 1, "1000", true, "legacy");
  // Another thread's invocation stays out.
  const auto other = thread("other");
  const auto other_source = interaction(other, 1, "accepted");
  const auto other_result = interaction(other, 2);
  // This row has the same action and an early time, so only its thread keeps it out of the export.
  // The authoritative flag and the key are not given and take the table's defaults.
  exec("INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) VALUES (" +
       std::to_string(other_source) + ",5," + std::to_string(other_result) + ",'1000')");

  auto exported = run_async(product::action_invocations_for_export(*service, thread_id));
  ASSERT_TRUE(exported) << exported.error().display();
  std::vector<std::int64_t> results;
  for (const auto& invocation : *exported) results.push_back(invocation.result_interaction_id);
  // The first four belong to `first`: action 2, then action 5 at 2000, 2000 and 3000. The last two
  // belong to `second`: action 1, then action 5. The duplicate is exported although it is not
  // authoritative.
  EXPECT_EQ(results, (std::vector<std::int64_t>{low_action, keyed, legacy, late, late_source, duplicate}));
  EXPECT_EQ((*exported)[1].invocation_key, "k1");
  EXPECT_EQ((*exported)[3].invocation_key, "k2");
}

TEST_F(ConversationReadsTest, AStagedTurnReadsBackOnlyWhileItsImportStages) {
  imported("imp-s", "staging", {"s1", "s2"});
  imported("imp-p", "published", {"p1"});
  auto staged = run_async(product::staged_conversation_turn(*service, "imp-s", "s2"));
  ASSERT_TRUE(staged) << staged.error().display();
  // The sequence 2 confirms that the turn asked for was found and not merely the import's first
  // one.
  EXPECT_EQ(*staged, turn_record("s2", 2));

  struct Case {
    std::string_view name;
    std::string import_id;
    std::string turn_id;
  };
  // In each case the other half of the lookup could match: "imp-s" exists, "p1" exists but is
  // published, and "s1" exists under another import. Import, turn and state must therefore be
  // checked together.
  const std::vector<Case> refused = {
      {"a turn the import does not have", "imp-s", "s9"},
      {"a turn of a published import", "imp-p", "p1"},
      {"an unknown import", "imp-x", "s1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.name));
    auto read = run_async(product::staged_conversation_turn(*service, c.import_id, c.turn_id));
    ASSERT_FALSE(read);
    // All three refusals look alike to a caller, which cannot tell from the error kind whether the
    // turn, the import or its state was at fault.
    EXPECT_EQ(failure_text(read.error()), "database");
  }
  // The row stays staged, so the lookup still finds it; the failure moves to reading the record,
  // where the id is a number instead of text.
  exec("UPDATE imported_turns SET source_completion_json='{\"id\":1}' WHERE source_turn_id='s1'");
  auto unreadable = run_async(product::staged_conversation_turn(*service, "imp-s", "s1"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(failure_text(unreadable.error()).substr(0, 15), "serialization: ");
}

// An import is removed only if it is staging and has exactly one thread in this setup; otherwise
// the call fails and every row stays as it was.
TEST_F(ConversationReadsTest, RemovalTakesAStagingImportWholeOrNothing) {
  const auto kept = thread("kept");
  interaction(kept, 1);
  imported("imp-s", "staging", {"s1", "s2"});
  imported("imp-p", "published", {"p1"});
  imported("imp-2", "staging", {"d1"});
  // A second thread of one import: never half removed.
  const auto extra = thread("extra", "conversation_import_id", "'imp-2'");
  interaction(extra, 1);
  // Taken after all the setup and before the first attempt, so it serves as the expected state for
  // each refused removal.
  const Rows before = import_rows();

  for (const std::string import_id : {"imp-p", "imp-x", "imp-2"}) {
    SCOPED_TRACE(import_id);
    auto refused = run_async(product::remove_conversation_import(*service, import_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure_text(refused.error()), "schema: conversation import is not staged");
    // Checked after every refusal, so a removal that deleted some rows before it noticed the
    // problem would fail here.
    EXPECT_EQ(import_rows(), before);
  }

  auto removed = run_async(product::remove_conversation_import(*service, "imp-s"));
  ASSERT_TRUE(removed) << removed.error().display();
  // Interaction rows show only their own id and never name an import, so this loop cannot see
  // leftover messages; the count below covers them.
  for (const auto& row : import_rows()) EXPECT_EQ(row.find("imp-s"), std::string::npos) << row;
  // The staged thread's two messages went with it; the profile's stay.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM interactions WHERE id>0"), Rows{"4"});
  // A second removal is an error and not a silent success: once its rows are gone, the import is
  // refused like an unknown one.
  auto again = run_async(product::remove_conversation_import(*service, "imp-s"));
  ASSERT_FALSE(again);
  EXPECT_EQ(failure_text(again.error()), "schema: conversation import is not staged");
}

// Follows a header and a turn from the fixture through parsing, storage, the service's reads and
// writing, and expects the original bytes at the end. A writer that reorders keys, drops nulls or
// changes escapes breaks this test.
TEST_F(ConversationReadsTest, AnImportedRecordReadBackIsWrittenInTheHistoryAsTheFileHoldsIt) {
  // The import keeps the header and each turn as their writers wrote them.
  const auto lines = fixture_lines();
  // The fixed indexes below, 0 for the header and 3 for the turn, depend on this layout, so a
  // change to the fixture has to stop here first.
  ASSERT_EQ(lines.size(), 6u);
  const auto header = fixture_header();
  // The turn list is empty because the helper would store its own made-up turns; the fixture's
  // real turn is inserted by hand below.
  const auto thread_id = imported("imp-h", "published", {}, json::write_text(header));
  auto first_turn = read_export_line(lines[3], 4);
  ASSERT_TRUE(first_turn) << first_turn.error().text();
  // A reference into first_turn, which therefore has to stay alive and unchanged while `turn` is
  // used.
  const ConversationExportTurn& turn = *std::get<2>(*first_turn);
  const auto interaction_id = interaction(thread_id, 1, "accepted");
  auto stored = connection->execute(
      "INSERT INTO imported_turns(conversation_import_id,source_turn_id,product_interaction_id,source_origin_json,"
      "source_completion_json) VALUES ('imp-h',?1,?2,?3,?4)",
      turn.id, interaction_id, json::write_text(turn.origin), json::write_text(turn));
  ASSERT_TRUE(stored) << stored.error().text();

  auto invocations = run_async(product::imported_invocation_export_records(*service, thread_id));
  ASSERT_TRUE(invocations) << invocations.error().display();
  ASSERT_EQ(invocations->size(), 1u);
  auto turns = run_async(product::imported_turn_export_records(*service, thread_id));
  ASSERT_TRUE(turns) << turns.error().display();
  ASSERT_EQ(turns->size(), 1u);

  // The completion and the record come from the service's reads, not from the parsed fixture.
  // Fields not set here keep their defaults and appear in the expected text as false, null or an
  // empty list.
  const product::ImportedInvocationHistoryResponse history{
      .thread_id = thread_id,
      .source_turn =
          product::ImportedInvocationSourceTurnResponse{.id = interaction_id,
                                                        .sequence = 1,
                                                        .interaction_node_id = "node:root1",
                                                        .completion = (*turns)[0].source_completion.completion},
      .record = invocations->front()};
  // The file's own bytes of the invocation (its only one) and of the turn's
  // completion, unchanged: key order, nulls and escapes as written there.
  const std::string record_bytes = value_between(lines[0], R"("invocations":[)", R"(],"boundInputs")");
  // The markers take in the key before and the key after the value, so the two keys must stay
  // neighbours in the fixture line for this to cut out exactly the completion.
  const std::string completion_bytes = value_between(lines[3], R"("completion":)", R"(,"acceptedView")");
  EXPECT_EQ(json::write_text(invocations->front()), record_bytes);
  // The whole text is compared, so the order of the response's own keys is fixed here as well as
  // the embedded bytes.
  EXPECT_EQ(product::write_json(history),
            R"({"inert":false,"threadId":)" + std::to_string(thread_id) +
                R"(,"sourceInteractionId":null,"sourceTurn":{"id":)" + std::to_string(interaction_id) +
                R"(,"sequence":1,"interactionNodeId":"node:root1","completion":)" + completion_bytes +
                R"(},"sourceNodeId":null,"sourceActionId":null,"presentingLayerId":null,"resultInteractionId":null,)"
                R"("record":)" +
                record_bytes + R"(,"visualAssetContents":[]})");
}

}  // namespace conversation_reads_test
