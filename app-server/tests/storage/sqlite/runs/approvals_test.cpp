/*
 * Checks that approval requests and resolutions written to SQLite with plain SQL read back as
 * equal records, and that aborting pending approvals changes the right rows. A shared fixture
 * creates threads and interactions, builds requests in memory and stores them through the column
 * codecs; the tests then compare what the fetch functions return with those same objects. One test
 * damages stored columns to see the reads fail, and another exercises the codecs without storing
 * rows. The last runs reference SQL and the real abort from the same starting rows, using a
 * savepoint to undo the first before the second.
 */
#include "app_server/storage/sqlite/runs/approvals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app_server/records/approval/approval_json.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "support/json/record.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace approvals_test {

using vostrek::app_server::approval::ApprovalAction;
using vostrek::app_server::approval::ApprovalActor;
using vostrek::app_server::approval::ApprovalDecision;
using vostrek::app_server::approval::ApprovalOutcome;
using vostrek::app_server::approval::ApprovalReceipt;
using vostrek::app_server::approval::ApprovalRequest;
using vostrek::app_server::approval::ApprovalResolution;
using vostrek::app_server::storage::StorageError;
namespace approvals = vostrek::app_server::storage::sqlite::approvals;
namespace approval = vostrek::app_server::approval;

class ApprovalRowsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called by hand, before the rows
    // below are made.
    ProductRowsTest::SetUp();
    thread_id = thread("approvals");
    other_thread_id = thread("other");
    // The second argument starts again at 1 for the other thread, so that number does not identify
    // an interaction across threads; the returned id does.
    first = interaction(thread_id, 1);
    second = interaction(thread_id, 2);
    elsewhere = interaction(other_thread_id, 1);
  }

  // Builds the request in memory and stores nothing. The thread passed must be the one that owns
  // the interaction: store_request writes no thread column, so a mismatch would make the record
  // read back differ from this one. Inside the body the parameter hides the inherited thread()
  // helper.
  ApprovalRequest request(std::string_view id, std::int64_t interaction_id, std::int64_t thread, std::string created_at,
                          ApprovalAction action) {
    // Texts derive from the id, so requests stay distinguishable: "req-b" gives call "call-req-b"
    // and title "Run req-b". The non-ASCII scope key sends multi-byte UTF-8 through the round
    // trip.
    return ApprovalRequest{
        .request_id = std::string(id),
        .correlation = {.thread_id = thread,
                        .interaction_id = interaction_id,
                        .complete_call_id = "call-" + std::string(id),
                        .harness_session_id = "session-7"},
        .title = "Run " + std::string(id),
        .reason = "The agent asks",
        .action = std::move(action),
        .scope_keys = {"command:git", "cwd:/work/ä"},
        .scope_description = "git in the checkout",
        .created_at = std::move(created_at),
        .expires_at = std::nullopt,
    };
  }

  // Stores the request with the writers' column codecs.
  void store_request(const ApprovalRequest& r) {
    // A failed ASSERT returns from this helper but not from the test that called it, so a caller
    // that must stop has to check HasFatalFailure itself.
    auto action = approvals::json(r.action);
    ASSERT_TRUE(action) << action.error().display();
    auto keys = approvals::json(r.scope_keys);
    ASSERT_TRUE(keys) << keys.error().display();
    // The thread id is not among the bound columns; the row reaches its thread through
    // interaction_id. An expires_at without a value is stored as NULL.
    auto done = connection->execute(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at,expires_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
        "?11)",
        r.request_id, r.correlation.interaction_id, r.correlation.complete_call_id, r.correlation.harness_session_id,
        r.title, r.reason, *action, *keys, r.scope_description, r.created_at, r.expires_at);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Outcome, actor and decision are stored as bare wire names, not as JSON strings, unlike the
  // action and scope key columns of a request.
  void store_resolution(const ApprovalResolution& r) {
    std::optional<std::string> decision;
    // wire_name needs an actual decision, so an absent one skips the conversion and is bound as
    // NULL.
    if (r.decision) decision = std::string(approval::wire_name(*r.decision));
    auto done = connection->execute(
        "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,rationale,source_request_id,resolved_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7)",
        r.request_id, approval::wire_name(r.outcome), approval::wire_name(r.actor), decision, r.rationale,
        r.source_request_id, r.resolved_at);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Copies the id and correlation from the request, because a resolution row stores no correlation
  // and the reader's result must still equal this object. Rationale and source request start
  // absent; tests set them afterwards where needed.
  static ApprovalResolution resolution_of(const ApprovalRequest& r, ApprovalOutcome outcome, ApprovalActor actor,
                                          std::optional<ApprovalDecision> decision) {
    return ApprovalResolution{.request_id = r.request_id,
                              .correlation = r.correlation,
                              .outcome = outcome,
                              .actor = actor,
                              .resolved_at = "2026-12-19T10:00:05.000Z",
                              .decision = decision,
                              .rationale = std::nullopt,
                              .source_request_id = std::nullopt};
  }

  std::int64_t thread_id = 0;
  std::int64_t other_thread_id = 0;
  std::int64_t first = 0;
  std::int64_t second = 0;
  // Belongs to the other thread, for rows that a read of thread_id must leave out.
  std::int64_t elsewhere = 0;
};

// Requests are stored in the order b, a, z, c and alternate between two interactions, so neither
// insertion order nor grouping by interaction could produce the expected list.
TEST_F(ApprovalRowsTest, ReceiptsEqualTheApprovalRecordsTheyWereWrittenFrom) {
  auto command = request("req-b", first, thread_id, "2026-12-19T10:00:01Z",
                         ApprovalAction{ApprovalAction::Command{.command = "git push", .working_directory = "/w"}});
  // The one request here with an expiry, so both a stored value and NULL are read back.
  command.expires_at = "2026-12-19T10:10:00Z";
  // Same created_at as the command: ordered by request id.
  auto files = request("req-a", second, thread_id, "2026-12-19T10:00:01Z",
                       ApprovalAction{ApprovalAction::FileChange{
                           .action = "edit", .working_directory = "/w", .affected_files = {"a.txt", "b/c.txt"}}});
  // Earliest by text, though its id sorts last.
  auto network =
      request("req-z", first, thread_id, "2026-12-19T09:59:59Z",
              ApprovalAction{ApprovalAction::Network{
                  .action = "fetch", .network_destination = "example.org:443", .working_directory = std::nullopt}});
  // An empty list is written as "[]" and has to come back as an empty list.
  network.scope_keys = {};
  // Gets no resolution below, so its receipt must carry an absent one instead of being dropped
  // from the list.
  auto other = request("req-c", second, thread_id, "2026-12-19T10:00:02Z",
                       ApprovalAction{ApprovalAction::Other{.action = "open the browser", .working_directory = "/w"}});
  // Has the earliest time and the lowest id, so it would head the first thread's list if the
  // thread filter let it through.
  auto not_this_thread =
      request("req-0", elsewhere, other_thread_id, "2026-12-19T09:00:00Z",
              ApprovalAction{ApprovalAction::Other{.action = "x", .working_directory = std::nullopt}});
  for (const auto* r : {&command, &files, &network, &other, &not_this_thread}) store_request(*r);

  auto approved =
      resolution_of(command, ApprovalOutcome::approved, ApprovalActor::user, ApprovalDecision::approve_once);
  approved.rationale = "fine";
  auto granted =
      resolution_of(files, ApprovalOutcome::approved, ApprovalActor::session_grant, ApprovalDecision::approve_once);
  // Names the command's request, which is stored above in the same thread.
  granted.source_request_id = "req-b";
  // Null decision, rationale and source request id read as absent.
  auto expired = resolution_of(network, ApprovalOutcome::expired, ApprovalActor::harness, std::nullopt);
  for (const auto* r : {&approved, &granted, &expired}) store_resolution(*r);

  // Order is created_at as text, then request id: req-z at 09:59:59, then req-a before req-b,
  // which share 10:00:01, then req-c at 10:00:02.
  const std::vector<ApprovalReceipt> expected = {
      {network, expired}, {files, granted}, {command, approved}, {other, std::nullopt}};
  auto receipts = approvals::fetch_approvals(*connection, thread_id);
  ASSERT_TRUE(receipts) << receipts.error().display();
  EXPECT_EQ(*receipts, expected);

  // The single read must build the same receipt as the list does, including req-c without a
  // resolution.
  for (const auto& receipt : expected) {
    SCOPED_TRACE(receipt.request.request_id);
    auto one = approvals::fetch_approval(*connection, receipt.request.request_id);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(*one, std::optional(receipt));
  }
  auto elsewhere_receipts = approvals::fetch_approvals(*connection, other_thread_id);
  ASSERT_TRUE(elsewhere_receipts) << elsewhere_receipts.error().display();
  EXPECT_EQ(*elsewhere_receipts, (std::vector<ApprovalReceipt>{{not_this_thread, std::nullopt}}));

  // An unknown id is a successful read holding no receipt, not an error; likewise a thread without
  // rows gives an empty list.
  auto unknown = approvals::fetch_approval(*connection, "req-missing");
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_FALSE(unknown->has_value());
  auto empty = approvals::fetch_approvals(*connection, thread_id + 100);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

// Each case damages one column of an otherwise valid row. Both the single read and the thread read
// must then fail with the same message, while a neighbouring good row stays readable by its own
// id.
TEST_F(ApprovalRowsTest, AStoredValueThatDoesNotReadBackFailsTheWholeRead) {
  // Adds the outer quotes but escapes nothing, so the caller must pass text already escaped. The
  // first case does: its argument becomes a JSON string whose decoded value still includes quote
  // characters, matching the stored text.
  const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
  // Takes the expected wording from the approval module's own parse error. The read passed in must
  // have failed, since error() is called on it unchecked.
  const auto reader = [](auto read) { return "stored product JSON is invalid: " + read.error().with_path(); };
  struct Case {
    std::string_view name;
    std::string table;
    std::string column;
    std::string stored;
    std::string display;
  };
  // Columns holding bare names are compared with a read of the quoted name; columns holding JSON
  // are compared with a read of the stored text as it is.
  const std::vector<Case> cases = {
      {"outcome written with JSON quotes", "approval_resolutions", "outcome", "\"approved\"",
       reader(approval::read_outcome_text(quoted("\\\"approved\\\"")))},
      {"unknown actor", "approval_resolutions", "actor", "robot", reader(approval::read_actor_text(quoted("robot")))},
      {"unknown decision", "approval_resolutions", "decision", "approve",
       reader(approval::read_decision_text(quoted("approve")))},
      {"action of an unknown kind", "approval_requests", "action_json", R"({"kind":"teleport"})",
       reader(approval::read_action_text(R"({"kind":"teleport"})"))},
      {"action that is not JSON", "approval_requests", "action_json",
       "{\"kind\":", reader(approval::read_action_text("{\"kind\":"))},
      {"scope keys that are not strings", "approval_requests", "scope_keys_json", "[\"a\",2]",
       reader(vostrek::json::read_text<std::vector<std::string>>("[\"a\",2]"))},
  };
  // The unknown names really are reported as such.
  EXPECT_NE(cases[0].display.find("unknown variant"), std::string::npos) << cases[0].display;

  // Created at "1", before the bad row's "2", so the thread read must fail even though a good row
  // sorts ahead of the bad one.
  auto good = request("req-good", first, thread_id, "1", ApprovalAction{ApprovalAction::Other{.action = "a"}});
  store_request(good);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto bad = request("req-bad", second, thread_id, "2",
                       ApprovalAction{ApprovalAction::Command{.command = "ls", .working_directory = "/"}});
    // Stored afresh on each pass, because the loop ends by deleting the request. A damaged row
    // left behind would fail the next case's thread read with the wrong message.
    store_request(bad);
    store_resolution(resolution_of(bad, ApprovalOutcome::denied, ApprovalActor::user, ApprovalDecision::deny));
    // Table and column names cannot be bound as parameters, so they are joined into the SQL; the
    // value is bound. Updating directly bypasses the codecs, which would not write such text.
    auto changed =
        connection->execute("UPDATE " + c.table + " SET " + c.column + "=?1 WHERE request_id='req-bad'", c.stored);
    ASSERT_TRUE(changed) << changed.error().text();

    auto one = approvals::fetch_approval(*connection, "req-bad");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind(), StorageError::Kind::serialization) << one.error().diagnostic();
    EXPECT_EQ(one.error().display(), c.display);
    auto all = approvals::fetch_approvals(*connection, thread_id);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().display(), c.display);
    auto intact = approvals::fetch_approval(*connection, "req-good");
    EXPECT_TRUE(intact && intact->has_value());

    // Leaves the file as the stored-row checks accept it.
    ASSERT_TRUE(connection->execute("DELETE FROM approval_requests WHERE request_id='req-bad'"));
  }
}

TEST_F(ApprovalRowsTest, ColumnCodecsWriteWhatTheApprovalModuleReads) {
  // The newline, the quotes and the non-ASCII name make the codec escape some characters and carry
  // others through.
  const ApprovalAction action{ApprovalAction::FileChange{
      .action = "write", .working_directory = "/w\n", .affected_files = {"\"quoted\".txt", "ü"}}};
  // Compared byte for byte with the approval module's writer, so a stored action has the same
  // encoding as one written by that module.
  auto text = approvals::json(action);
  ASSERT_TRUE(text) << text.error().display();
  const auto bytes = approval::action_json_bytes(action);
  EXPECT_EQ(*text, std::string(bytes.begin(), bytes.end()));
  auto read = approvals::parse_json<ApprovalAction>(*text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, action);

  const std::vector<std::pair<std::vector<std::string>, std::string>> keys = {
      {{}, "[]"}, {{"a", "b\\c"}, R"(["a","b\\c"])"}, {{"é"}, "[\"é\"]"}};
  for (const auto& [list, written] : keys) {
    auto encoded = approvals::json(list);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(*encoded, written);
    auto decoded = approvals::parse_json<std::vector<std::string>>(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, list);
  }

  // Text that is not UTF-8 would leave a column no reader takes.
  auto refused = approvals::json(std::vector<std::string>{"ok", "bad \xc3"});
  // The trailing \xc3 announces a second byte that is not there, and one bad element refuses the
  // whole list. The \xff below cannot occur in UTF-8 at all.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::serialization);
  auto refused_action = approvals::json(ApprovalAction{ApprovalAction::Other{.action = "\xff"}});
  ASSERT_FALSE(refused_action);
  EXPECT_EQ(refused_action.error().kind(), StorageError::Kind::serialization);

  // Names are spelled out here, which pins the stored text. The two loops below take theirs from
  // wire_name, so they show that writer and reader agree, not what the spelling is.
  const std::vector<std::pair<std::string_view, ApprovalOutcome>> outcomes = {
      {"approved", ApprovalOutcome::approved},   {"denied", ApprovalOutcome::denied},
      {"cancelled", ApprovalOutcome::cancelled}, {"expired", ApprovalOutcome::expired},
      {"aborted", ApprovalOutcome::aborted},
  };
  for (const auto& [name, outcome] : outcomes) {
    auto parsed = approvals::parse_json_string<ApprovalOutcome>(name);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, outcome);
  }
  for (auto actor : {ApprovalActor::user, ApprovalActor::session_grant, ApprovalActor::harness, ApprovalActor::host}) {
    auto parsed = approvals::parse_json_string<ApprovalActor>(approval::wire_name(actor));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, actor);
  }
  for (auto decision : {ApprovalDecision::approve_once, ApprovalDecision::approve_always, ApprovalDecision::deny}) {
    auto parsed = approvals::parse_json_string<ApprovalDecision>(approval::wire_name(decision));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, decision);
  }
  // Quoting escapes what it must, so the name is compared whole.
  auto escaped = approvals::parse_json_string<ApprovalOutcome>("approved\"");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind(), StorageError::Kind::serialization);
}

// The abort of pending approvals once took its interaction as "?1 IS NULL
// OR id=?1", which reads every interaction and request of the file; the
// ranged form reads one interaction's rows through their index. Both give
// the same rows, for one interaction and for all, with and without the
// restart's recovery of a leased invocation's result.
TEST_F(ApprovalRowsTest, TheRangedAbortWritesWhatTheAbortOfEveryRowWrote) {
  namespace records = vostrek::app_server::storage::sqlite::approval_records;
  // Three states for the abort to tell apart: waiting, waiting as the result of a leased
  // invocation, and running. The running one has a pending request that gets aborted, but its own
  // status must not change.
  const auto waiting = interaction(thread_id, 3, "waiting_for_approval");
  const auto leased = interaction(other_thread_id, 2, "waiting_for_approval");
  const auto running = interaction(other_thread_id, 3, "running");
  // Makes leased the result of an invocation with graph_lease_required and authoritative both 1,
  // the condition under which recovery turns it to 'submitted' instead of 'failed'.
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
      std::to_string(elsewhere) + ",9," + std::to_string(leased) + ",'1000',1,1,0,'legacy')");
  const ApprovalAction command{ApprovalAction::Command{.command = "git", .working_directory = "/w"}};
  std::vector<ApprovalRequest> stored;
  for (const auto& [id, on, thread, at] :
       {std::tuple{"r-first", first, thread_id, "2000"}, std::tuple{"r-waiting-1", waiting, thread_id, "2001"},
        std::tuple{"r-waiting-2", waiting, thread_id, "2002"}, std::tuple{"r-leased", leased, other_thread_id, "2003"},
        std::tuple{"r-running", running, other_thread_id, "2004"}}) {
    stored.push_back(request(id, on, thread, at, command));
    store_request(stored.back());
  }
  // Index 2 is r-waiting-2. Being answered already, it must keep its approval while r-waiting-1 on
  // the same interaction is aborted.
  store_resolution(
      resolution_of(stored[2], ApprovalOutcome::approved, ApprovalActor::user, ApprovalDecision::approve_once));
  // The helpers' ASSERTs end only the helpers, so without this check the comparison could run on
  // incomplete rows.
  if (HasFatalFailure()) return;

  // Reference for the first half of the abort: a NULL ?1 selects every interaction, and NOT EXISTS
  // skips requests that already have a resolution.
  constexpr std::string_view every_row_requests =
      "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,rationale,source_request_id,resolved_at) "
      "SELECT request.request_id,'aborted','host',NULL,?2,NULL,?3 FROM approval_requests request "
      "WHERE (?1 IS NULL OR request.interaction_id=?1) AND NOT EXISTS(SELECT 1 FROM approval_resolutions resolution "
      "WHERE resolution.request_id=request.request_id)";
  // Reference for the second half, where ?3 is the recovery flag. With it set, leased becomes
  // 'submitted' and waiting 'failed'; without it both become 'failed'.
  constexpr std::string_view every_row_moves =
      "UPDATE interactions SET completion_error=?2,completion_status=CASE WHEN ?3 AND EXISTS(SELECT 1 FROM "
      "action_invocations WHERE result_interaction_id=interactions.id AND graph_lease_required=1 AND "
      "authoritative=1) THEN 'submitted' ELSE 'failed' END WHERE completion_status='waiting_for_approval' AND "
      "(?1 IS NULL OR id=?1)";
  // Flattens resolutions and then interactions into ordered text lines, so two states compare as
  // plain vectors. COALESCE is needed because joining NULL with || makes the whole line NULL in
  // SQLite.
  const auto state = [this] {
    auto out = vostrek::testing::rows(*connection,
                                      "SELECT request_id||'|'||outcome||'|'||actor||'|'||COALESCE(rationale,'-')||'|'||"
                                      "resolved_at FROM approval_resolutions ORDER BY request_id");
    const auto moved = vostrek::testing::rows(
        *connection,
        "SELECT id||'|'||completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
        "ORDER BY id");
    out.insert(out.end(), moved.begin(), moved.end());
    return out;
  };
  // No value means all interactions. second has no request of its own, and 9999 is there to match
  // nothing.
  std::vector<std::optional<std::int64_t>> subjects = {std::nullopt, first, second, waiting, leased, running, 9999};
  for (const auto& subject : subjects) {
    for (const bool recovery : {false, true}) {
      SCOPED_TRACE("interaction " + (subject ? std::to_string(*subject) : std::string("all")) +
                   (recovery ? ", recovering" : ""));
      // Each pass starts from the same stored rows, since everything it writes is undone before
      // the next.
      exec("SAVEPOINT compared");
      auto aborted = connection->execute(every_row_requests, subject, "Aborted.", "3000");
      ASSERT_TRUE(aborted) << aborted.error().text();
      auto moved = connection->execute(every_row_moves, subject, "Aborted.", recovery);
      ASSERT_TRUE(moved) << moved.error().text();
      const auto before = state();
      // ROLLBACK TO undoes the reference's writes but keeps the savepoint open, so the ranged form
      // starts from identical rows and the same name can be rolled back again.
      exec("ROLLBACK TO compared");
      std::optional<vostrek::app_server::product::InteractionId> id;
      if (subject) id = vostrek::app_server::product::InteractionId{*subject};
      // Takes the same message, flag and time as the reference, as these end up in the compared
      // text.
      auto ranged = records::abort_pending_approvals_on(*connection, id, "Aborted.", recovery, "3000");
      ASSERT_TRUE(ranged) << ranged.error().display();
      EXPECT_EQ(state(), before);
      // RELEASE alone would keep the ranged form's writes, so the rollback has to come first.
      exec("ROLLBACK TO compared; RELEASE compared");
    }
  }
}

}  // namespace approvals_test
