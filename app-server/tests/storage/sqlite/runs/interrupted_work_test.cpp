// The statements start-up runs over interrupted work, on a migrated file:
// which invocations become agents' children, how an invocation result is
// moved by its invocation's kind, which blocked children get a
// cancellation, and what the restart's stop and quarantine leave.
#include "app_server/storage/sqlite/runs/interrupted_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace interrupted_work_storage_test {

namespace work = vostrek::app_server::storage::sqlite::interrupted_work;
using vostrek::app_server::product::InteractionId;
using Rows = std::vector<std::string>;

// Runs one coroutine to its end on the calling thread, so a test can use the store's awaitable
// calls like plain functions. An exception thrown inside the task comes out of this call.
template <class T>
T wait_for(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Must come before get(): this thread is the only one driving the context, so waiting on the
  // future first would block forever.
  io.run();
  return done.get();
}

// Rows shared by the tests. The helpers splice their arguments into SQL text, so callers have to
// know which ones are raw SQL and which ones are quoted here.
class InterruptedWorkStatementsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the thread would be inserted into a fixture that is not ready.
    if (HasFatalFailure()) return;
    thread_id = thread("t", "harness_configuration_name", "'codex-main'");
  }

  // finished_at is raw SQL, either NULL or a literal with its own quotes such as '2500', while
  // outcome is quoted here. The attempt number is fixed at 1, so the tests give an interaction one
  // attempt at most. The effect boundary starts as none, which lets a later change to it show.
  void attempt(std::int64_t interaction_id, std::string_view outcome, std::string_view finished_at = "NULL") {
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES (" +
        std::to_string(interaction_id) + ",1,'1000'," + std::string(finished_at) +
        ",7,3,'codex-main',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','" + std::string(outcome) +
        "','none')");
  }
  // The phase decides which JSON columns are filled: attached gets the attachment alone, settled
  // gets the attachment and the settlement, and other phases get NULL for both. Unlike finished_at
  // in attempt(), updated_at is passed as bare digits and quoted here.
  void execution(std::int64_t interaction_id, std::int64_t completion, std::string_view phase,
                 std::string_view updated_at = "1000") {
    const bool settled = phase == "settled";
    exec(
        "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
        "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,attachment_json,"
        "settlement_json,created_at,updated_at) VALUES (" +
        std::to_string(interaction_id) + "," + std::to_string(completion) +
        ",'codex-main','sha256:h','sha256:m','sha256:p','" + std::string(phase) + "'," +
        (phase == "attached" || settled ? "'{}'" : "NULL") + "," + (settled ? "'{}'" : "NULL") + ",'1000','" +
        std::string(updated_at) + "')");
  }
  // The result's id doubles as the action id, so invocations with different results never share
  // one. Creation is fixed at 2000, the moment that the before and after times of the marking
  // cases lie around. The entries of columns and values must match in number and order.
  void invocation(std::int64_t source, std::int64_t result, std::string_view columns, std::string_view values) {
    exec("INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at," +
         std::string(columns) + ") VALUES (" + std::to_string(source) + "," + std::to_string(result) + "," +
         std::to_string(result) + ",'2000'," + std::string(values) + ")");
  }
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
  // Status, error and harness configuration name in one string, such as submitted|Again.|-. Each
  // nullable column needs its COALESCE, because joining a NULL with || makes the whole text NULL.
  // An unknown id gives no row, and at(0) then throws.
  std::string state(std::int64_t id) {
    return rows(
               "SELECT completion_status||'|'||COALESCE(completion_error,'-')||'|'||"
               "COALESCE(harness_configuration_name,'-') FROM interactions WHERE id=" +
               std::to_string(id))
        .at(0);
  }

  std::int64_t thread_id = 0;
};

// Declared ahead because the signature of MarkCase::given names it.
class MarkCases;

struct MarkCase {
  std::string name;
  std::string source_status;
  // Adds the rows that place the source's end in time; left empty when the source's status alone
  // is the case.
  std::function<void(MarkCases&, std::int64_t source)> given;
  bool marked;
};

// Makes the two helpers public. The case lambdas reach them through a MarkCases reference, and
// protected access from the test's derived class would not allow that.
class MarkCases : public InterruptedWorkStatementsTest {
 public:
  using InterruptedWorkStatementsTest::attempt;
  using InterruptedWorkStatementsTest::execution;
};

TEST_F(MarkCases, AnAuthoritativeLeasedResultIsAnAgentsChildWhenItsSourceWasStillAtWorkAfterTheInvocation) {
  // Each invocation is made at 2000. A source settled at 2500 was still at work then, and one
  // settled at 1500 was not. 10000 sorts before 2000 as text but is later as a number, so that
  // case fails under a text comparison.
  const std::vector<MarkCase> cases = {
      {"source running", "running", {}, true},
      {"source accepted before", "accepted", {}, false},
      {"source settled after", "accepted", [](auto& t, auto s) { t.execution(s, 900 + s, "settled", "2500"); }, true},
      {"source settled before", "accepted", [](auto& t, auto s) { t.execution(s, 900 + s, "settled", "1500"); }, false},
      // Compared as integers, not as texts.
      {"source settled after, shorter text", "accepted",
       [](auto& t, auto s) { t.execution(s, 900 + s, "settled", "10000"); }, true},
      {"attempt accepted after", "accepted", [](auto& t, auto s) { t.attempt(s, "accepted", "'2500'"); }, true},
      {"attempt accepted after, with an execution row", "accepted",
       [](auto& t, auto s) {
         // This attempt alone would mark the child, as in the case before. With an execution row
         // present that has not settled, the attempt's finish no longer counts.
         t.attempt(s, "accepted", "'2500'");
         t.execution(s, 900 + s, "attached");
       },
       false},
  };
  std::vector<std::int64_t> results;
  std::int64_t sequence = 1;
  for (const MarkCase& c : cases) {
    const auto source = interaction(thread_id, sequence++, c.source_status, "completion_output_json",
                                    c.source_status == "accepted" ? "'{}'" : "NULL");
    // Calling an empty std::function throws, so cases without extra rows are skipped.
    if (c.given) c.given(*this, source);
    const auto result = interaction(thread_id, sequence++, "submitted");
    invocation(source, result, "graph_lease_required,authoritative,agent_invoked", "1,1,0");
    results.push_back(result);
  }
  // Not leased, and settled already: never marked.
  const auto unleased = interaction(thread_id, sequence++, "submitted");
  // One below the first result is the first case's source, provided interactions get consecutive
  // ids. That source is running and its leased child is marked, so the missing lease is what keeps
  // this one out. It is checked through the total alone: one mark too many would break the count.
  invocation(results.front() - 1, unleased, "graph_lease_required,authoritative,agent_invoked", "0,1,0");

  auto marked = wait_for(work::mark_agent_children(*store));
  ASSERT_TRUE(marked) << marked.error().display();
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Four of the seven cases add one here.
    expected += cases[i].marked ? 1 : 0;
    EXPECT_EQ(
        rows("SELECT agent_invoked FROM action_invocations WHERE result_interaction_id=" + std::to_string(results[i])),
        (Rows{cases[i].marked ? "1" : "0"}));
  }
  EXPECT_EQ(*marked, expected);
  // A second run finds nothing left to change, so the count covers newly marked rows only and
  // repeating the statement is harmless.
  auto again = wait_for(work::mark_agent_children(*store));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(InterruptedWorkStatementsTest, AUserInvocationWhosePreparationCanRunAgainIsSubmittedOnlyWithoutAStopRequest) {
  // All three invocations get a key, a prepared node and a submission receipt, so their outcomes
  // can differ only through the stop request and the attempts added below.
  const auto source = interaction(thread_id, 1, "accepted", "completion_output_json", "'{}'");
  std::vector<std::int64_t> results;
  for (int i = 0; i < 3; ++i) {
    const auto result = interaction(thread_id, 2 + i, "submitted");
    invocation(source, result, "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id",
               "1,1,0,'key-" + std::to_string(i) + "'," + std::to_string(7000 + i));
    exec(
        "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,"
        "attachments_json) VALUES (" +
        std::to_string(result) + ",NULL,'[]')");
    results.push_back(result);
  }
  exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + std::to_string(results[1]) + ",NULL)");
  // A model failure without effect does not stand in the way; any other attempt does.
  attempt(results[0], "model_failed", "'1500'");
  attempt(results[2], "execution_failed", "'1500'");
  // Four different texts, so the stored error tells which branch moved the row. The count of 3
  // includes the resubmitted message as well as the two interrupted ones.
  auto changed = wait_for(work::recover_interrupted_action_invocations(
      *store, {.invocation = "Again.", .resume = "Resume.", .delegated = "Delegated.", .legacy = "Legacy."}));
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(state(results[0]), "submitted|Again.|-");
  EXPECT_EQ(state(results[1]), "interrupted|Resume.|-");
  EXPECT_EQ(state(results[2]), "interrupted|Resume.|-");
}

TEST_F(InterruptedWorkStatementsTest, EachBlockedChildIsOneCancellationPairInOrderOfItsCompletion) {
  const auto source = interaction(thread_id, 1, "running");
  const auto first = interaction(thread_id, 2, "waiting_for_approval");
  const auto second = interaction(thread_id, 3, "waiting_for_approval");
  const auto user_invoked = interaction(thread_id, 4, "waiting_for_approval");
  invocation(source, first, "graph_lease_required,authoritative,agent_invoked", "1,1,1");
  invocation(source, second, "graph_lease_required,authoritative,agent_invoked", "1,1,1");
  invocation(source, user_invoked, "graph_lease_required,authoritative,agent_invoked", "1,1,0");
  // Completion ids run against the order of creation, so sorting by interaction would show. The
  // user's own child has the lowest, 9000, and would come first if it were wrongly included.
  execution(first, 9002, "attached");
  execution(second, 9001, "attached");
  execution(user_invoked, 9000, "attached");
  // Two requests for each agent's child: a plain join would return its pair twice.
  for (const auto& [id, request] : std::vector<std::pair<std::int64_t, std::string>>{
           {first, "a"}, {first, "b"}, {second, "c"}, {second, "d"}, {user_invoked, "e"}}) {
    exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at) VALUES ('" +
        request + "'," + std::to_string(id) + ",'call','session','Run?','Because.','{}','[]','this','1000')");
  }
  // Both requests of the second child are resolved, so it no longer waits and only 9002 remains.
  exec(
      "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,rationale,source_request_id,resolved_at) "
      "VALUES ('c','approved','user','allow',NULL,NULL,'1100'),('d','approved','user','allow',NULL,NULL,'1100')");
  auto blocked = wait_for(work::approval_blocked_completions(*store));
  ASSERT_TRUE(blocked) << blocked.error().display();
  EXPECT_EQ(*blocked, (std::vector<work::ApprovalBlockedCompletion>{{thread_id, 9002}}));
  // With the resolutions gone the second child is blocked again, and its 9001 sorts ahead of 9002.
  exec("DELETE FROM approval_resolutions");
  blocked = wait_for(work::approval_blocked_completions(*store));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, (std::vector<work::ApprovalBlockedCompletion>{{thread_id, 9001}, {thread_id, 9002}}));
}

TEST_F(InterruptedWorkStatementsTest, ARestartStopCancelsTheRunningAttemptOnlyWhenTheMessageMoved) {
  const auto running = interaction(thread_id, 1, "running");
  attempt(running, "running");
  // Its attempt is running like the other one, but the message's status does not allow the stop,
  // so the attempt must stay untouched too.
  const auto unsent = interaction(thread_id, 2, "not_started");
  attempt(unsent, "running");
  auto stopped = wait_for(work::finish_restart_stopped(*store, InteractionId{running}, "5000"));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_TRUE(*stopped);
  auto refused = wait_for(work::finish_restart_stopped(*store, InteractionId{unsent}, "5000"));
  // A refusal is a successful call that holds false, not an error.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(state(running), "stopped|Stopped. Send a follow-up to continue.|-");
  EXPECT_EQ(state(unsent), "not_started|-|-");
  // The stopped attempt takes its finish time from the argument, and its effect boundary goes from
  // none to unknown.
  EXPECT_EQ(rows("SELECT interaction_id||'|'||outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary||'|'||"
                 "COALESCE(finished_at,'-') FROM interaction_attempts ORDER BY interaction_id"),
            (Rows{std::to_string(running) + "|cancelled|cancelled_by_user|unknown|5000",
                  std::to_string(unsent) + "|running|-|none|-"}));
}

TEST_F(InterruptedWorkStatementsTest, AQuarantineNeedsAnOpenSubmittedInputAndKeepsTheAttemptRunning) {
  const auto open = interaction(thread_id, 1, "running");
  attempt(open, "running");
  // Has a configuration name of its own, so a refused quarantine that still wrote codex-main would
  // show.
  const auto closed = interaction(thread_id, 2, "running", "harness_configuration_name", "'own'");
  // Both messages are running; the state of the submitted input is what separates them.
  for (const auto& [id, input_state] :
       std::vector<std::pair<std::int64_t, std::string>>{{open, "running"}, {closed, "failed"}}) {
    exec(
        "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
        "semantic_digest,state,created_at) VALUES (" +
        std::to_string(id) + "," + std::to_string(thread_id) + ",1,'sha256:a','sha256:s','" + input_state +
        "','1000')");
  }
  const std::string pending = "Canonical reconciliation pending: the graph did not answer";
  auto held =
      wait_for(work::quarantine_interrupted_submitted_input(*store, InteractionId{open}, "codex-main", pending));
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_TRUE(*held);
  auto not_held =
      wait_for(work::quarantine_interrupted_submitted_input(*store, InteractionId{closed}, "codex-main", pending));
  ASSERT_TRUE(not_held);
  EXPECT_FALSE(*not_held);
  // The message fails with the pending text and takes the configuration name it lacked, while its
  // attempt, the only one in the table, stays running.
  EXPECT_EQ(state(open), "failed|" + pending + "|codex-main");
  EXPECT_EQ(state(closed), "running|-|own");
  EXPECT_EQ(rows("SELECT outcome FROM interaction_attempts"), (Rows{"running"}));
}

}  // namespace interrupted_work_storage_test
