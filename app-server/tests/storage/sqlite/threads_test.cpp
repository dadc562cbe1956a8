/*
 * Holds the thread reads and writes to their rules: what a thread's activity, archive guard and
 * paused count are derived from, which threads are visible, when a repeated creation request
 * counts as the same, and how icons and new threads are written. Rows are inserted with plain SQL
 * on `connection` and mostly read back through `fetch_thread` on that connection; the store's
 * coroutines run on a local io_context. One table of turn states feeds two tests, one with fixed
 * expectations and one that compares the reads with an older form of the same SQL.
 */
#include "app_server/storage/sqlite/threads.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/migrations.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/statement.h"

namespace threads_test {

using vostrek::app_server::product::InteractionId;
using vostrek::app_server::product::Thread;
using vostrek::app_server::storage::StorageError;
namespace threads = vostrek::app_server::storage::sqlite::threads;

// Shortens the many places where a numeric id is pasted into SQL text; an integer needs no quoting
// there.
std::string id(std::int64_t value) { return std::to_string(value); }

// Supplies the row builders for the tests below on top of the base fixture. They write tables
// directly, so a test can create states without going through the code that normally leads to
// them.
class ThreadsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Gives nullopt both for a thread that isn't visible and for a failed read, but the failure is
  // also recorded. A test that expects nullopt therefore can't pass on an error by accident.
  std::optional<Thread> read(std::int64_t thread_id) {
    auto found = threads::fetch_thread(*connection, thread_id);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }

  // For threads that must be found. When one isn't, the failure is recorded and a default Thread
  // comes back, so later comparisons fail normally instead of dereferencing an empty optional.
  Thread visible(std::int64_t thread_id) {
    auto found = read(thread_id);
    EXPECT_TRUE(found.has_value()) << "thread " << thread_id;
    return found.value_or(Thread{});
  }

  // An action invocation of `source` whose result is `result`; an agent's
  // child by default, each with its own action id.
  void invocation(std::int64_t source, std::int64_t result, std::string_view extra_columns = "",
                  std::string_view extra_values = "") {
    std::string sql = "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at";
    if (!extra_columns.empty()) sql += "," + std::string(extra_columns);
    // The result's id doubles as the action id, so several invocations from one source differ in
    // their action as well as in their result.
    sql += ") VALUES (" + id(source) + "," + id(result) + "," + id(result) + ",'1000'";
    if (!extra_values.empty()) sql += "," + std::string(extra_values);
    sql += ")";
    exec(sql);
  }
  // What makes the result an agent's child is `agent_invoked`, set here explicitly. Such turns are
  // left out of several derived values, so most cases about children come through this helper.
  void agent_child(std::int64_t source, std::int64_t result) { invocation(source, result, "agent_invoked", "1"); }

  void attempt(std::int64_t interaction_id, int number, std::string_view outcome, std::string_view boundary = "none") {
    // An attempt whose outcome is 'running' has no end yet, so its `finished_at` is NULL; the
    // other outcomes get '1001'. Outcome and boundary are quoted here, so callers pass bare words.
    const bool running = outcome == "running";
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES (" +
        id(interaction_id) + "," + std::to_string(number) + ",'1000'," + (running ? "NULL" : "'1001'") +
        ",1,1,'codex-basic',1,'digest','codex','codex-app',0,'m1','contract','" + std::string(outcome) + "','" +
        std::string(boundary) + "')");
  }

  // A request of `interaction_id` without a resolution; its id.
  std::string approval_request(std::int64_t interaction_id) {
    // The id is derived from the interaction, which gives one request per interaction in this
    // fixture and keeps the ids distinct when many cases share a database.
    const std::string request_id = "request-" + id(interaction_id);
    exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at) VALUES ('" +
        request_id + "'," + id(interaction_id) + ",'call','session','Run','Needs it','{}','[]','here','1000')");
    return request_id;
  }
  void approval_resolution(std::string_view request_id) {
    exec("INSERT INTO approval_resolutions(request_id,outcome,actor,decision,resolved_at) VALUES ('" +
         std::string(request_id) + "','approved','user','approve_once','1001')");
  }

  // `error` is an SQL expression, unlike the outcome in `attempt`. The default NULL means a stop
  // still in progress, and a quoted text such as 'could not stop' a stop that failed.
  void stop_request(std::int64_t interaction_id, std::string_view error = "NULL") {
    exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + id(interaction_id) + "," +
         std::string(error) + ")");
  }

  // Leaves `published_at` unset even for a published state. Tests that move an import from staging
  // to published set both columns in their own UPDATE.
  void conversation_import(std::string_view import_id, std::string_view state) {
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
        "VALUES ('" +
        std::string(import_id) + "','00',1,'{}','{}','" + std::string(state) + "','1000')");
  }
};

// How the thread's turns read, each case on a thread of its own that
// starts with an accepted message at sequence 1.
struct Fixture {
  // Filled in by the test before a case's builder runs; the builder adds its turns from sequence 2
  // on and uses `first` as the source of invocations.
  std::int64_t thread = 0;
  std::int64_t first = 0;  // the accepted first message
};

// Republishes the protected helpers as public members. The row builders are free lambdas that get
// the fixture by reference, so they couldn't call them otherwise.
class ThreadsDerivedTest : public ThreadsTest {
 public:
  // The fixture helpers, for the cases' row builders.
  using ThreadsTest::agent_child;
  using ThreadsTest::approval_request;
  using ThreadsTest::approval_resolution;
  using ThreadsTest::attempt;
  using ThreadsTest::exec;
  using ThreadsTest::interaction;
  using ThreadsTest::invocation;
  using ThreadsTest::stop_request;
};

// One row of the table: a builder that adds turns to a prepared thread, and the three derived
// values expected afterwards. An empty activity means the thread shows none, and a case that stops
// after the activity expects an open archive and no paused runs.
struct DerivedCase {
  std::string name;
  std::function<void(ThreadsDerivedTest&, const Fixture&)> rows;
  std::optional<std::string> activity;
  bool archive_blocked = false;
  std::int64_t paused_runs = 0;
};

// A held invoke preparation: the result of a keyed, authoritative action
// invocation of the user's that holds its submitted inputs' receipt.
void held_preparation(ThreadsDerivedTest& test, const Fixture& f, std::int64_t result, std::string_view key = "'key-1'",
                      std::string_view prepared_node = "NULL") {
  // Neither column on its own makes a preparation held: the key marks the invocation, and the
  // receipt inserted next must exist as well. `key` and `prepared_node` are SQL expressions, so
  // the key carries its quotes and NULL stays NULL.
  test.invocation(f.first, result, "invocation_key,prepared_graph_node_id",
                  std::string(key) + "," + std::string(prepared_node));
  test.exec("INSERT INTO invocation_input_submission_receipts(result_interaction_id,attachments_json) VALUES (" +
            id(result) + ",'[]')");
}

// Shared by two tests, the second of which loads the cases again beside extra threads. A builder
// must therefore touch only its own thread and derive unique values, such as
// `graph_completion_id`, from ids it has just created.
std::vector<DerivedCase> derived_cases() {
  using T = ThreadsDerivedTest;
  return {
      {"settled", [](T&, const Fixture&) {}, std::nullopt},
      {"running", [](T& t, const Fixture& f) { t.interaction(f.thread, 2, "running"); }, "running", true},
      {"queued behind another run", [](T& t, const Fixture& f) { t.interaction(f.thread, 2, "queued"); }, "running",
       true},
      {"submitted", [](T& t, const Fixture& f) { t.interaction(f.thread, 2, "submitted"); }, "running", true},
      {"a message no runtime took yet", [](T& t, const Fixture& f) { t.interaction(f.thread, 2); }, "running", true},
      {"preparing is busy for the archive only",
       [](T& t, const Fixture& f) { t.interaction(f.thread, 2, "preparing"); }, std::nullopt, true},
      {"waiting for approval", [](T& t, const Fixture& f) { t.interaction(f.thread, 2, "waiting_for_approval"); },
       "needs_approval", true},
      {"waiting for approval with a stop request",
       [](T& t, const Fixture& f) { t.stop_request(t.interaction(f.thread, 2, "waiting_for_approval")); }, "stopping",
       true},
      {"running with a stop request",
       [](T& t, const Fixture& f) { t.stop_request(t.interaction(f.thread, 2, "running")); }, "stopping", true},
      {"a stop request that failed is not stopping",
       [](T& t, const Fixture& f) { t.stop_request(t.interaction(f.thread, 2, "running"), "'could not stop'"); },
       "running", true},
      {"waiting with a failed stop request",
       [](T& t, const Fixture& f) {
         // A stop request with an error no longer counts as stopping, so the turn falls back to
         // what its status alone gives: the user is still asked for approval.
         t.stop_request(t.interaction(f.thread, 2, "waiting_for_approval"), "'could not stop'");
       },
       "needs_approval", true},
      {"latest failed", [](T& t, const Fixture& f) { t.interaction(f.thread, 2, "failed"); }, "failed"},
      {"a later accepted message clears failed",
       [](T& t, const Fixture& f) {
         // Failure is judged by the latest message alone. The accepted turn at sequence 3 hides
         // the failed one at 2, and nothing is left to show.
         t.interaction(f.thread, 2, "failed");
         t.interaction(f.thread, 3, "accepted");
       },
       std::nullopt},
      {"running wins over an earlier failure",
       [](T& t, const Fixture& f) {
         // The latest turn is running here, and a turn in progress is looked at before failures
         // are.
         t.interaction(f.thread, 2, "failed");
         t.interaction(f.thread, 3, "running");
       },
       "running", true},
      {"a model failure returned the message to unsent",
       [](T& t, const Fixture& f) { t.attempt(t.interaction(f.thread, 2), 1, "model_failed"); }, std::nullopt, true},
      {"only the latest attempt counts",
       [](T& t, const Fixture& f) {
         // With attempt 1 alone this message would count as unsent, as in the case before. Attempt
         // 2 is the latest and didn't end in 'model_failed', so the turn counts as running again.
         const auto message = t.interaction(f.thread, 2);
         t.attempt(message, 1, "model_failed");
         t.attempt(message, 2, "execution_failed");
       },
       "running", true},
      {"an agent child alone",
       [](T& t, const Fixture& f) { t.agent_child(f.first, t.interaction(f.thread, 2, "running")); }, std::nullopt,
       true},
      {"a stopping agent child",
       [](T& t, const Fixture& f) {
         // Stopping, like running, shows only for the thread's own turns. The child still has work
         // in progress, so the thread can't be archived even though it displays no activity.
         const auto child = t.interaction(f.thread, 2, "running");
         t.agent_child(f.first, child);
         t.stop_request(child);
       },
       std::nullopt, true},
      {"an agent child waiting for approval",
       [](T& t, const Fixture& f) { t.agent_child(f.first, t.interaction(f.thread, 2, "waiting_for_approval")); },
       "needs_approval", true},
      {"an agent child's pending approval after its graph settled",
       [](T& t, const Fixture& f) {
         // The child's turn is accepted, so its status no longer asks for anything. The unanswered
         // request alone makes the thread need approval and holds up the archive.
         const auto child = t.interaction(f.thread, 2, "accepted");
         t.agent_child(f.first, child);
         t.approval_request(child);
       },
       "needs_approval", true},
      {"an agent child's pending approval beats a stopping run",
       [](T& t, const Fixture& f) {
         // Sets up both states at once to fix their rank: the child's open request is reported
         // although the thread's own run at sequence 3 is stopping.
         const auto child = t.interaction(f.thread, 2, "accepted");
         t.agent_child(f.first, child);
         t.approval_request(child);
         t.stop_request(t.interaction(f.thread, 3, "running"));
       },
       "needs_approval", true},
      {"an agent child's answered approval",
       [](T& t, const Fixture& f) {
         // Same rows as the pending cases plus an answer. The resolution row is what closes a
         // request; the request row itself stays.
         const auto child = t.interaction(f.thread, 2, "accepted");
         t.agent_child(f.first, child);
         t.approval_resolution(t.approval_request(child));
       },
       std::nullopt},
      {"a pending approval of the thread's own settled message",
       [](T& t, const Fixture& f) { t.approval_request(t.interaction(f.thread, 2, "accepted")); }, std::nullopt},
      {"a failed agent child is not the latest message",
       [](T& t, const Fixture& f) { t.agent_child(f.first, t.interaction(f.thread, 2, "failed")); }, std::nullopt},
      {"a held invoke preparation", [](T& t, const Fixture& f) { held_preparation(t, f, t.interaction(f.thread, 2)); },
       std::nullopt, true},
      {"a held preparation that was submitted",
       [](T& t, const Fixture& f) { held_preparation(t, f, t.interaction(f.thread, 2, "submitted")); }, std::nullopt,
       true},
      {"a held preparation after a model failure without effects",
       [](T& t, const Fixture& f) {
         // Two failed attempts keep the preparation held, because both ended in 'model_failed'
         // with the boundary 'none'. The next cases each break one condition of the hold.
         const auto result = t.interaction(f.thread, 2);
         held_preparation(t, f, result);
         t.attempt(result, 1, "model_failed");
         t.attempt(result, 2, "model_failed");
       },
       std::nullopt, true},
      {"a legacy invocation's result runs",
       [](T& t, const Fixture& f) {
         // Has the receipt but no `invocation_key` of its own, so it isn't a held preparation and
         // its result reads as an ordinary running turn.
         const auto result = t.interaction(f.thread, 2);
         t.invocation(f.first, result);
         t.exec("INSERT INTO invocation_input_submission_receipts(result_interaction_id,attachments_json) VALUES (" +
                id(result) + ",'[]')");
       },
       "running", true},
      {"a preparation with a graph node runs",
       [](T& t, const Fixture& f) {
         // A preparation counts as held only while its result has no graph node. Setting the
         // column is enough to end the hold; the status is still 'not_started'.
         held_preparation(t, f, t.interaction(f.thread, 2, "not_started", "graph_node_id", "77"));
       },
       "running", true},
      {"a preparation with a stop request is stopping",
       [](T& t, const Fixture& f) {
         // An open stop request ends the hold. The turn is then the thread's own active turn with
         // a stop under way, which reads as stopping rather than running.
         const auto result = t.interaction(f.thread, 2);
         held_preparation(t, f, result);
         t.stop_request(result);
       },
       "stopping", true},
      {"a preparation with an attempt that had effects runs",
       [](T& t, const Fixture& f) {
         // The boundary is 'none', so it is the outcome alone that ends the hold: an attempt must
         // have both the outcome 'model_failed' and no effects to leave the preparation held.
         const auto result = t.interaction(f.thread, 2);
         held_preparation(t, f, result);
         t.attempt(result, 1, "execution_failed", "none");
       },
       "running", true},
      {"a preparation with a completion execution runs",
       [](T& t, const Fixture& f) {
         // A row in `completion_executions` ends the hold as well. Its `graph_completion_id`
         // reuses the interaction's id, which keeps the values apart when many cases share one
         // database.
         const auto result = t.interaction(f.thread, 2, "running");
         held_preparation(t, f, result);
         t.exec(
             "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
             "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,created_at,"
             "updated_at) VALUES (" +
             id(result) + "," + id(result) + ",'codex-basic','h','m','p','reserved','1000','1000')");
       },
       "running", true},
      {"a settled completion execution does not block the archive",
       [](T& t, const Fixture& f) {
         // The execution belongs to the accepted first message and its phase is 'settled'. The
         // row's mere presence must not block the archive; the phase matters.
         t.exec(
             "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
             "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,settlement_json,"
             "created_at,updated_at) VALUES (" +
             id(f.first) + "," + id(f.first) + ",'codex-basic','h','m','p','settled','{}','1000','1000')");
       },
       std::nullopt},
      {"a running attempt still waiting natively",
       [](T& t, const Fixture& f) { t.attempt(t.interaction(f.thread, 2, "interrupted"), 1, "running", "unknown"); },
       std::nullopt, true, 1},
      {"a running attempt whose native wait ended",
       [](T& t, const Fixture& f) {
         // Differs from the case before only in `native_wait_ended_at`. The attempt's outcome is
         // still 'running', yet the archive is free, so the guard looks at the end of the wait.
         // The turn stays interrupted and counts as one paused run.
         const auto run = t.interaction(f.thread, 2, "interrupted");
         t.attempt(run, 1, "running", "unknown");
         t.exec("UPDATE interaction_attempts SET native_wait_ended_at='1002' WHERE interaction_id=" + id(run));
       },
       std::nullopt, false, 1},
      {"a submitted input still being sent",
       [](T& t, const Fixture& f) {
         // The message itself is settled; the submitted input in state 'bound' alone blocks the
         // archive, without showing an activity.
         t.exec(
             "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,"
             "authority_digest,semantic_digest,state,created_at) VALUES (" +
             id(f.first) + "," + id(f.thread) + ",1,'a','s','bound','1000')");
       },
       std::nullopt, true},
      {"a submitted input of a paused run",
       [](T& t, const Fixture& f) {
         // Here the input is still marked 'running', but its run is paused. The paused run takes
         // away the block that an unfinished input would otherwise put on the archive.
         const auto run = t.interaction(f.thread, 2, "paused");
         t.exec(
             "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,"
             "authority_digest,semantic_digest,state,created_at) VALUES (" +
             id(run) + "," + id(f.thread) + ",1,'a','s','running','1000')");
       },
       std::nullopt, false, 1},
      {"paused and interrupted runs",
       [](T& t, const Fixture& f) {
         // Sequences 2 and 3 count. The paused turn at 4 is an agent's child and the one at 5 is
         // accepted, so the total is 2. A run keeps counting even when later turns follow it.
         t.interaction(f.thread, 2, "paused");
         t.interaction(f.thread, 3, "interrupted");
         t.agent_child(f.first, t.interaction(f.thread, 4, "paused"));
         t.interaction(f.thread, 5, "accepted");
       },
       std::nullopt, false, 2},
  };
}

// Runs the whole table in one database, each case on a new thread, and checks the read and the
// archive trigger against the same expectation. The three values are compared separately, since
// several cases block the archive without showing an activity.
TEST_F(ThreadsDerivedTest, ActivityArchiveGuardAndPausedRunsAreDerivedFromTheTurns) {
  for (const auto& c : derived_cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.thread = thread("derived");
    f.first = interaction(f.thread, 1, "accepted");
    c.rows(*this, f);
    // Has to happen before the UPDATE below, which archives the thread wherever the trigger lets
    // it.
    const Thread read_back = visible(f.thread);
    EXPECT_EQ(read_back.activity, c.activity);
    EXPECT_EQ(read_back.archive_blocked, c.archive_blocked);
    EXPECT_EQ(read_back.paused_runs, c.paused_runs);
    // The archive trigger reads the same guard for the thread's own work.
    auto archived = connection->execute(
        "UPDATE threads SET archived_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1", f.thread);
    // A free thread must archive without an error. A blocked one is normally refused with
    // 'thread_archive_busy'; the middle branch admits a blocked thread that archives anyway,
    // provided it needs approval, because an agent child's open request is known to the read but
    // not to the trigger.
    if (!c.archive_blocked) {
      EXPECT_TRUE(archived) << archived.error().text();
    } else if (archived) {
      // Only the agent child's pending approval is the read's alone.
      EXPECT_EQ(read_back.activity, std::optional<std::string>("needs_approval"));
    } else {
      EXPECT_EQ(archived.error().message, "thread_archive_busy");
    }
  }
}

// The three derived members as the store computed them before its thread
// activity indexes, over the archive view as version 52 released it: the
// reference the index-backed statement is held to.
#define RELEASED_AGENT_CHILD \
  "EXISTS(SELECT 1 FROM action_invocations c WHERE c.result_interaction_id=i.id AND c.agent_invoked=1)"
// Expects an outer `threads t` and brings its own `i`, so it can be used at thread level. A
// request counts as pending while no resolution row names it, whatever the status of its turn.
#define RELEASED_AGENT_CHILD_APPROVAL_PENDING                                                                  \
  "EXISTS(SELECT 1 FROM interactions i JOIN action_invocations c ON c.result_interaction_id=i.id AND "         \
  "c.agent_invoked=1 JOIN approval_requests r ON r.interaction_id=i.id WHERE i.thread_id=t.id AND NOT EXISTS(" \
  "SELECT 1 FROM approval_resolutions rr WHERE rr.request_id=r.request_id))"
// Expects an outer interaction `i`. A result is held while it has a keyed, authoritative,
// user-made invocation with a receipt, no graph node, no stop request, no completion execution and
// no attempt other than a model failure without effects. A failed turn can qualify too, but only
// with a prepared node and at least one such model failure.
#define RELEASED_HELD_INVOKE_PREPARATION                                                                             \
  "EXISTS(SELECT 1 FROM action_invocations ai JOIN invocation_input_submission_receipts sr ON "                      \
  "sr.result_interaction_id=ai.result_interaction_id WHERE ai.result_interaction_id=i.id AND ai.authoritative=1 "    \
  "AND ai.agent_invoked=0 AND ai.invocation_key<>'legacy' AND i.graph_node_id IS NULL AND NOT EXISTS(SELECT 1 FROM " \
  "interaction_stop_requests hs WHERE hs.interaction_id=i.id) AND NOT EXISTS(SELECT 1 FROM completion_executions "   \
  "ce WHERE ce.interaction_id=i.id) AND NOT EXISTS(SELECT 1 FROM interaction_attempts ha WHERE "                     \
  "ha.interaction_id=i.id AND (ha.outcome<>'model_failed' OR ha.effect_boundary<>'none')) AND "                      \
  "(i.completion_status IN ('not_started','submitted') OR (i.completion_status='failed' AND "                        \
  "ai.prepared_graph_node_id IS NOT NULL AND EXISTS(SELECT 1 FROM interaction_attempts fa WHERE "                    \
  "fa.interaction_id=i.id AND fa.outcome='model_failed' AND fa.effect_boundary='none'))))"
// IS instead of = matters for a message without attempts. The subquery then gives NULL, and `NULL
// IS 'model_failed'` is false, so the message stays active. With = the result would be NULL, its
// negation NULL too, and the row would drop out. The text is a bare chain of ANDs, ready to follow
// another AND.
#define RELEASED_ACTIVE_TURN                                                                              \
  "i.completion_status IN ('not_started','queued','running','submitted','waiting_for_approval') AND NOT " \
  "(i.completion_status='not_started' AND (SELECT la.outcome FROM interaction_attempts la WHERE "         \
  "la.interaction_id=i.id ORDER BY la.attempt_number DESC LIMIT 1) IS 'model_failed') AND "               \
  "NOT " RELEASED_HELD_INVOKE_PREPARATION
// MAX over a comparison works as "at least one turn". The order is a child's open request, a turn
// waiting for approval, a stopping own turn, a running own turn, and last a failed latest own
// message. With no active turns MAX gives NULL, and with just a running child none of the branches
// match; both let COALESCE go on to the failure test.
#define RELEASED_ACTIVITY                                                                                          \
  "CASE WHEN " RELEASED_AGENT_CHILD_APPROVAL_PENDING                                                               \
  " THEN 'needs_approval' ELSE COALESCE((SELECT CASE WHEN MAX(turn.status='waiting_for_approval' AND NOT "         \
  "turn.stopping) THEN 'needs_approval' WHEN MAX(turn.stopping AND NOT turn.agent_child) THEN 'stopping' WHEN "    \
  "MAX(NOT turn.agent_child) THEN 'running' END FROM (SELECT i.completion_status AS status,EXISTS(SELECT 1 FROM "  \
  "interaction_stop_requests s WHERE s.interaction_id=i.id AND s.error IS NULL) AS stopping," RELEASED_AGENT_CHILD \
  " AS agent_child FROM interactions i WHERE i.thread_id=t.id AND " RELEASED_ACTIVE_TURN                           \
  ") turn),CASE WHEN (SELECT i.completion_status FROM interactions i WHERE i.thread_id=t.id AND "                  \
  "NOT " RELEASED_AGENT_CHILD " ORDER BY i.sequence DESC LIMIT 1)='failed' THEN 'failed' END) END"

// Takes the thread id as ?1 and returns one row with the three values. The archive guard is the
// view's busy flag or a child's pending request, the part the view doesn't know. It reads the view
// under its renamed form, which must exist before this is prepared.
constexpr std::string_view released_derived_members =
    "SELECT (" RELEASED_ACTIVITY
    ") AS activity,((SELECT busy FROM released_thread_archive_activity WHERE id=t.id) "
    "OR " RELEASED_AGENT_CHILD_APPROVAL_PENDING
    ") AS archive_blocked,(SELECT COUNT(*) FROM interactions i WHERE i.thread_id=t.id AND i.completion_status IN "
    "('paused','interrupted') AND NOT " RELEASED_AGENT_CHILD ") AS paused_runs FROM threads t WHERE t.id=?1";

#undef RELEASED_ACTIVITY
#undef RELEASED_ACTIVE_TURN
#undef RELEASED_HELD_INVOKE_PREPARATION
#undef RELEASED_AGENT_CHILD_APPROVAL_PENDING
#undef RELEASED_AGENT_CHILD

// The archive view of version 52 under the name the reference reads.
std::string released_archive_view() {
  // Takes the text from the CREATE to the first ';', so the view's definition mustn't contain one
  // of its own.
  const std::string_view sql = vostrek::app_server::storage::sqlite::product_migration(52).sql;
  const auto start = sql.find("CREATE VIEW thread_archive_activity");
  std::string view(sql.substr(start, sql.find(';', start) - start));
  // Replaces just the name, which starts right after the 12 characters of "CREATE VIEW ". Under
  // another name the older view can stand beside the current one in the same database.
  view.replace(std::string_view("CREATE VIEW ").size(), std::string_view("thread_archive_activity").size(),
               "released_thread_archive_activity");
  // The cut above stopped before the semicolon, so it is put back for `exec`.
  return view + ";";
}

// Every case of the table in one file, with threads beside them that mix
// what the cases keep apart, and the store's reads against the released
// expressions thread by thread: the same activity, archive guard and
// paused runs, and the same busy flag of the view.
TEST_F(ThreadsDerivedTest, TheIndexedReadsAgreeWithTheReleasedExpressionsOnATableOfThreads) {
  // Comes first because the comparison statement reads this view; it is dropped again when the
  // test is done.
  exec(released_archive_view());
  // Pairs a label for the failure trace with the thread's id. Threads are only collected here and
  // compared after all rows exist, so each read happens among the rows of the others.
  std::vector<std::pair<std::string, std::int64_t>> threads_of;
  for (const auto& c : derived_cases()) {
    Fixture f;
    f.thread = thread("derived");
    f.first = interaction(f.thread, 1, "accepted");
    c.rows(*this, f);
    threads_of.emplace_back(c.name, f.thread);
  }
  // An agent child's request answered, its answer withdrawn: open again.
  {
    // Deleting the resolution must make the child's request pending again. That wouldn't happen if
    // some stored mark survived the answer.
    const auto t = thread("reopened");
    const auto first = interaction(t, 1, "accepted");
    const auto child = interaction(t, 2, "accepted");
    agent_child(first, child);
    const auto request = approval_request(child);
    approval_resolution(request);
    exec("DELETE FROM approval_resolutions WHERE request_id='" + request + "'");
    threads_of.emplace_back("reopened", t);
  }
  // A child's open request in one thread, a run's own open request and an
  // unended attempt of a failed run in another.
  {
    // The open request belongs to the thread's own turn, which isn't what the pending test looks
    // for. The paused turn at sequence 3 is the latest, so the failure at 2 doesn't show, and the
    // paused count is 1.
    const auto t = thread("mixed");
    const auto first = interaction(t, 1, "accepted");
    approval_request(first);
    attempt(interaction(t, 2, "failed"), 1, "running", "unknown");
    interaction(t, 3, "paused");
    threads_of.emplace_back("mixed", t);
  }
  // Archived, with a paused run and an agent child's open request, which
  // the archive trigger leaves to the read.
  {
    // The archive time is set after the turns are in place, so the trigger sees the interrupted
    // run and the child's request when it decides.
    const auto t = thread("archived");
    const auto first = interaction(t, 1, "accepted");
    interaction(t, 2, "interrupted");
    const auto child = interaction(t, 3, "accepted");
    agent_child(first, child);
    approval_request(child);
    exec("UPDATE threads SET archived_at='2026-01-01T00:00:00.000Z' WHERE id=" + id(t));
    threads_of.emplace_back("archived", t);
  }
  // A published import's thread, whose last turn failed.
  {
    // The import has to be published for `visible` to find the thread. Its failed turn is the
    // latest one and isn't followed by other work.
    conversation_import("import-published", "published");
    const auto t = thread("imported", "conversation_import_id", "'import-published'");
    interaction(t, 1, "accepted");
    interaction(t, 2, "failed");
    threads_of.emplace_back("imported", t);
  }
  // A long history that settled, then one running turn.
  {
    // Of the 300 settled turns six fail, at 50, 100 and so on up to 300. The last of them comes
    // directly before the running turn at 301, so a read that looked at failures first would
    // answer wrongly.
    const auto t = thread("long");
    std::int64_t last = 0;
    for (int sequence = 1; sequence <= 300; ++sequence) {
      last = interaction(t, sequence, sequence % 50 == 0 ? "failed" : "accepted");
      attempt(last, 1, sequence % 50 == 0 ? "execution_failed" : "accepted", "graph_write");
    }
    attempt(interaction(t, 301, "running"), 1, "running", "unknown");
    threads_of.emplace_back("long", t);
  }

  // The older statement is the expected side of each comparison. No values are written out here,
  // so a thread added above needs no expectation of its own.
  for (const auto& [name, t] : threads_of) {
    SCOPED_TRACE(name);
    const Thread read_back = visible(t);
    auto released = connection->query(released_derived_members, t);
    ASSERT_TRUE(released) << released.error().text();
    auto row = released->step();
    // Checks both that the step succeeded and that it produced a row, since the columns are read
    // from it next.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(read_back.activity, (*row)->get<std::optional<std::string>>("activity").value());
    // SQL yields the guard as an integer, so it is turned into a bool before comparing.
    EXPECT_EQ(read_back.archive_blocked, (*row)->get<std::int64_t>("archive_blocked").value() != 0);
    EXPECT_EQ(read_back.paused_runs, (*row)->get<std::int64_t>("paused_runs").value());
    // Compares the view by itself too. The read's guard also includes a child's pending request,
    // which could hide a difference in the view's own flag.
    EXPECT_EQ(
        vostrek::testing::rows(*connection, "SELECT busy FROM thread_archive_activity WHERE id=" + id(t)),
        vostrek::testing::rows(*connection, "SELECT busy FROM released_thread_archive_activity WHERE id=" + id(t)));
  }
  // The lists read the same rows as the single reads.
  auto listed = threads::working_threads_on(*connection);
  ASSERT_TRUE(listed) << listed.error().display();
  auto archived = threads::archived_threads_on(*connection);
  ASSERT_TRUE(archived) << archived.error().display();
  // The working and the archived list together must have as many rows as threads were made, the
  // archived and the imported one included. Each listed thread must then equal the one read by its
  // id.
  listed->insert(listed->end(), archived->begin(), archived->end());
  EXPECT_EQ(listed->size(), threads_of.size());
  for (const auto& listed_thread : *listed) EXPECT_EQ(listed_thread, visible(listed_thread.id));
  exec("DROP VIEW released_thread_archive_activity");
}

// The virtual machine steps of the thread read: a history of 2,000 settled
// turns (each with an attempt, a settled child execution, an answered
// approval and a finished submitted input) costs what a thread of ten
// does, in the same file.
TEST_F(ThreadsDerivedTest, TheThreadReadCostsTheSameWhateverTheThreadsLength) {
  // Builds one script for the whole history and runs it in a single transaction, which spares a
  // commit for each of the 12,000 inserts that 2,000 turns with six rows apiece need.
  const auto fill = [&](std::int64_t t, int turns) {
    std::string script = "BEGIN;";
    for (int sequence = 1; sequence <= turns; ++sequence) {
      // The turn's id isn't known while the script is being built, so it is looked up by thread
      // and sequence. `last_insert_rowid()` wouldn't do, because the inserts that follow in the
      // same turn change it.
      const std::string turn =
          "(SELECT id FROM interactions WHERE thread_id=" + id(t) + " AND sequence=" + std::to_string(sequence) + ")";
      script += "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (" + id(t) +
                "," + std::to_string(sequence) + ",'turn','1000','accepted');";
      script +=
          "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
          "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
          "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
          "VALUES (" +
          turn + ",1,'1000','1001',1,1,'codex-basic',1,'d','codex','codex-app',0,'m1','c','accepted','graph_write');";
      // Adding 100000 to the interaction's id gives each execution its own `graph_completion_id`.
      // Phase and settlement mark it as finished, so it is history rather than work.
      script +=
          "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
          "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,settlement_json,"
          "created_at,updated_at) VALUES (" +
          turn + ",100000+" + turn + ",'codex-basic','h','m','p','settled','{}','1000','1000');";
      script +=
          "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,"
          "reason,action_json,scope_keys_json,scope_description,created_at) VALUES ('r-'||" +
          turn + "," + turn + ",'call','session','Run','Why','{}','[]','here','1000');";
      // Rebuilds the request id from the same lookup as the insert before it; 'r-' and the turn's
      // id must be joined in the same way in both, or the answer would not match its request.
      script += "INSERT INTO approval_resolutions(request_id,outcome,actor,decision,resolved_at) VALUES ('r-'||" +
                turn + ",'approved','user','approve_once','1001');";
      // The state 'accepted' marks the input as finished, in contrast to 'bound', which blocks the
      // archive in the table of cases.
      script +=
          "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,"
          "authority_digest,semantic_digest,state,created_at) VALUES (" +
          turn + "," + id(t) + ",1,'a','s','accepted','1000');";
    }
    exec(script + "COMMIT;");
  };
  // Counts the virtual machine steps SQLite takes to read one thread. Unlike elapsed time, the
  // count doesn't depend on the load of the machine, so it can be compared between two threads.
  const auto steps = [&](std::int64_t t) {
    auto statement = connection->query(std::string(threads::thread_statement) + " WHERE t.id=?1", t);
    EXPECT_TRUE(statement) << statement.error().text();
    if (!statement) return 0;
    // The statement may come from the connection's cache with its count.
    sqlite3_stmt_status(statement->handle(), SQLITE_STMTSTATUS_VM_STEP, 1);
    // Steps until the statement reports no more rows, so that the count covers the complete run
    // and not just the way to the first row.
    while (true) {
      auto row = statement->step();
      EXPECT_TRUE(row) << row.error().text();
      if (!row || !*row) break;
    }
    // The last argument 0 reads the counter without resetting it. `statement` must still be alive
    // here, because the counter belongs to its handle.
    return sqlite3_stmt_status(statement->handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
  };
  const auto short_thread = thread("short");
  fill(short_thread, 10);
  const auto long_thread = thread("long");
  fill(long_thread, 2000);
  // Proves that the long history was really written. Had the script failed, a short thread would
  // be compared with an empty one and the limit below would hold for no good reason.
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT COUNT(*) FROM interactions WHERE thread_id=" + id(long_thread)),
            std::vector<std::string>{"2000"});
  // Both measurements are taken after both fills, so they run against the same tables of the same
  // size and differ only in the length of the thread's own history.
  const int short_steps = steps(short_thread);
  const int long_steps = steps(long_thread);
  // `steps` returns 0 when the statement can't be prepared, and two zeros would satisfy the next
  // check.
  EXPECT_GT(short_steps, 0);
  // Leaves room for 20 steps of difference. Visiting the turns one by one would add at least one
  // step for each of the 1,990 extra turns, far beyond that.
  EXPECT_LE(long_steps, short_steps + 20) << "short " << short_steps << ", long " << long_steps;
}

TEST_F(ThreadsTest, TheStoredColumnsReadBackWithTheFirstMessageAndTheListedProject) {
  // Three kinds of project: 'top' leads a group, 'alias' belongs to it, and 'plain' stands alone.
  // The group is set by an UPDATE after all rows exist.
  exec(
      "INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (1,'top','/work/top','1','1'),"
      "(2,'alias','/work/alias','1','1'),(3,'plain','/work/plain','1','1');"
      "UPDATE projects SET group_project_id=1 WHERE id=2;");
  const auto grouped = thread("grouped",
                              "project_id,harness_configuration_name,permission_profile_id,icon,"
                              "icon_selection_eligible,working_directory,checkout_context_json",
                              "2,'claude-basic','ask','compass',1,'/work/alias/sub','{\"branch\":\"main\",\"n\":[1]}'");
  // The turn with sequence 7 is stored first and so has the lower id. The root must still be the
  // one with sequence 3: the order within the thread decides, not the order of insertion.
  const auto second = interaction(grouped, 7, "accepted");
  const auto root = interaction(grouped, 3, "accepted");
  const auto plain = thread("plain", "project_id", "3");
  interaction(plain, 1, "accepted");
  const auto loose = thread("loose");
  interaction(loose, 1, "accepted");

  const Thread g = visible(grouped);
  EXPECT_EQ(g.id, grouped);
  EXPECT_EQ(g.title, "grouped");
  EXPECT_EQ(g.project_id, std::optional<std::int64_t>(2));
  EXPECT_EQ(g.created_at, "1000");
  EXPECT_EQ(g.updated_at, "1000");
  EXPECT_EQ(g.harness_configuration_name, "claude-basic");
  EXPECT_EQ(g.permission_profile_id, "ask");
  EXPECT_EQ(g.root_interaction_id, InteractionId{root});
  EXPECT_NE(g.root_interaction_id, InteractionId{second});
  EXPECT_FALSE(g.imported);
  EXPECT_EQ(g.icon, std::optional<std::string>("compass"));
  EXPECT_TRUE(g.icon_selection_eligible);
  EXPECT_EQ(g.working_directory, std::optional<std::string>("/work/alias/sub"));
  // Project 2 is listed under its group's project 1, while `project_id` above keeps the thread's
  // actual project. A project outside a group is listed as itself, which gives 3 for the plain
  // thread.
  EXPECT_EQ(g.grouped_project_id, std::optional<std::int64_t>(1));
  ASSERT_TRUE(g.checkout_context.has_value());
  // Compares parsed values, so spacing and member order of the stored text don't matter here.
  EXPECT_EQ(g.checkout_context->value(), nlohmann::json::parse(R"({"branch":"main","n":[1]})"));
  EXPECT_EQ(g.archived_at, std::nullopt);

  const Thread p = visible(plain);
  EXPECT_EQ(p.grouped_project_id, std::optional<std::int64_t>(3));
  // This thread named no configuration, profile or icon, so these are the values that a plain
  // insert by the fixture ends up with.
  EXPECT_EQ(p.harness_configuration_name, "codex-basic");
  EXPECT_EQ(p.permission_profile_id, "auto");
  EXPECT_EQ(p.icon, std::nullopt);
  EXPECT_FALSE(p.icon_selection_eligible);
  EXPECT_EQ(p.checkout_context, std::nullopt);

  const Thread l = visible(loose);
  EXPECT_EQ(l.project_id, std::nullopt);
  EXPECT_EQ(l.grouped_project_id, std::nullopt);

  // A deleted project leaves the thread without one.
  exec("DELETE FROM projects WHERE id=3");
  // Deleting the project row must clear the reference in the thread, and the listed project goes
  // with it.
  EXPECT_EQ(visible(plain).project_id, std::nullopt);
  EXPECT_EQ(visible(plain).grouped_project_id, std::nullopt);
}

TEST_F(ThreadsTest, TheStatementPinsItsEighteenNamedColumns) {
  // Pins the beginning and the end of the statement because callers append to it. They add a WHERE
  // after `FROM threads t` and use the alias `t` in their conditions.
  EXPECT_TRUE(threads::thread_statement.starts_with("SELECT t.id,t.title,")) << threads::thread_statement;
  EXPECT_TRUE(threads::thread_statement.ends_with(" FROM threads t"));
  // The condition is compared word for word. It hides threads of another surface and those whose
  // import isn't published, while a thread without an import passes on the first half of the OR.
  EXPECT_EQ(threads::visible_thread,
            "t.surface='conversation' AND (t.conversation_import_id IS NULL OR EXISTS(SELECT 1 FROM "
            "conversation_imports ci WHERE ci.id=t.conversation_import_id AND ci.state='published'))");

  const auto t = thread("pinned");
  interaction(t, 1, "accepted");
  auto statement = connection->query(std::string(threads::thread_statement) + " WHERE t.id=?1", t);
  ASSERT_TRUE(statement) << statement.error().text();
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  const auto& r = **row;
  // The reader sees each column, the derived ones included, by its own name.
  std::set<std::string> names;
  // Collects the names in a set, which drops repeats. Together with the column count of 18 checked
  // below, the equal sets prove that no name occurs twice.
  for (int index = 0; index < r.column_count(); ++index) names.emplace(r.column_name(index));
  const std::set<std::string> expected = {"id",
                                          "title",
                                          "project_id",
                                          "created_at",
                                          "updated_at",
                                          "harness_configuration_name",
                                          "permission_profile_id",
                                          "root_interaction_id",
                                          "imported",
                                          "icon",
                                          "icon_selection_eligible",
                                          "working_directory",
                                          "grouped_project_id",
                                          "checkout_context_json",
                                          "activity",
                                          "archived_at",
                                          "archive_blocked",
                                          "paused_runs"};
  EXPECT_EQ(r.column_count(), 18);
  EXPECT_EQ(names, expected);
}

// Follows one import from staging to published, next to an archived thread, an ordinary one, the
// profile thread and an id that doesn't exist.
TEST_F(ThreadsTest, ImportsTheProfileThreadAndArchivedThreadsFollowTheVisibilityRule) {
  conversation_import("import-1", "staging");
  const auto imported = thread("imported", "conversation_import_id", "'import-1'");
  interaction(imported, 1, "accepted");
  const auto archived = thread("archived");
  interaction(archived, 1, "accepted");
  exec("UPDATE threads SET archived_at='2026-01-02T03:04:05.678Z' WHERE id=" + id(archived));
  const auto own = thread("own");
  interaction(own, 1, "accepted");

  // Staging: hidden, yet known as imported.
  EXPECT_EQ(read(imported), std::nullopt);
  // This question isn't tied to visibility: the thread can't be read yet, but the answer is
  // already true, and publishing doesn't change it.
  auto staged = threads::thread_is_imported(*connection, imported);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(*staged);

  exec("UPDATE conversation_imports SET state='published',published_at='1001' WHERE id='import-1'");
  const Thread published = visible(imported);
  EXPECT_TRUE(published.imported);
  auto still = threads::thread_is_imported(*connection, imported);
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);

  EXPECT_EQ(read(-1), std::nullopt) << "the profile thread";
  EXPECT_EQ(read(own + 100), std::nullopt);
  EXPECT_EQ(visible(archived).archived_at, std::optional<std::string>("2026-01-02T03:04:05.678Z"));
  EXPECT_FALSE(visible(own).imported);
  // An unknown thread and the profile thread answer false like an ordinary one. A caller therefore
  // can't use this function to learn whether a thread exists.
  for (const std::int64_t not_imported : {own, own + 100, std::int64_t{-1}}) {
    auto answer = threads::thread_is_imported(*connection, not_imported);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer) << not_imported;
  }
}

// Repeats the single reads through the store's coroutines and compares them with the direct read
// on `connection`. Setup needs one hidden thread, one visible thread with a running turn, and a
// project inside a group.
TEST_F(ThreadsTest, TheStoreReadsThreadsImportsAndProjectsInTransactionsOfTheirOwn) {
  conversation_import("import-2", "staging");
  const auto staged = thread("staged", "conversation_import_id", "'import-2'");
  interaction(staged, 1, "accepted");
  exec(
      "INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (1,'top','/work/top','1','2'),"
      "(2,'alias','/work/alias','3','4');"
      "UPDATE projects SET group_project_id=1 WHERE id=2;");
  const auto own = thread("own", "project_id", "2");
  interaction(own, 1, "running");

  // The two flags start with the opposite of what is expected, so a value that was not assigned
  // would make the test fail.
  struct Answers {
    std::optional<Thread> own;
    std::optional<Thread> staged;
    std::optional<Thread> profile;
    bool staged_imported = false;
    bool own_imported = true;
    std::optional<vostrek::app_server::product::Project> alias;
    std::optional<vostrek::app_server::product::Project> missing;
  };
  boost::asio::io_context io;
  // The lambda is handed over uncalled, so `co_spawn` keeps it alive for as long as the coroutine
  // uses its captures. Calling it on the spot would leave the coroutine with a destroyed closure.
  auto future = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::optional<Answers>> {
        Answers a;
        auto o = co_await store->get_thread(own);
        auto s = co_await store->get_thread(staged);
        auto p = co_await store->get_thread(-1);
        auto si = co_await store->thread_is_imported(staged);
        auto oi = co_await store->thread_is_imported(own);
        auto alias = co_await store->get_project(2);
        auto missing = co_await store->get_project(9);
        // Tells a failed read from an empty answer: an error in one of the seven calls ends in
        // nullopt for the whole set, whereas a hidden thread or a missing project is a success
        // that holds nothing.
        if (!o || !s || !p || !si || !oi || !alias || !missing) co_return std::nullopt;
        a.own = *o;
        a.staged = *s;
        a.profile = *p;
        a.staged_imported = *si;
        a.own_imported = *oi;
        a.alias = *alias;
        a.missing = *missing;
        co_return a;
      },
      boost::asio::use_future);
  io.run();
  const auto answers = future.get();
  ASSERT_TRUE(answers.has_value());
  ASSERT_TRUE(answers->own.has_value());
  // The store's answer must equal the direct read in full, derived values included. The lines
  // after it name two of those values, so both reads can't agree on a wrong one unnoticed.
  EXPECT_EQ(*answers->own, visible(own));
  EXPECT_EQ(answers->own->activity, std::optional<std::string>("running"));
  EXPECT_EQ(answers->own->grouped_project_id, std::optional<std::int64_t>(1));
  EXPECT_EQ(answers->staged, std::nullopt);
  EXPECT_EQ(answers->profile, std::nullopt);
  EXPECT_TRUE(answers->staged_imported);
  EXPECT_FALSE(answers->own_imported);
  EXPECT_EQ(answers->alias, (vostrek::app_server::product::Project{2, "alias", "/work/alias", {}, "3", "4"}));
  EXPECT_EQ(answers->missing, std::nullopt);
}

TEST_F(ThreadsTest, RowsThatBreakTheRecordFailWithTheirKinds) {
  // The JSON text breaks off after the colon. The insert accepts it, so the damage comes to light
  // only when the row is read, as a serialization error.
  const auto broken = thread("broken", "checkout_context_json", "'{\"branch\":'");
  interaction(broken, 1, "accepted");
  auto unparsable = threads::fetch_thread(*connection, broken);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), StorageError::Kind::serialization);
  EXPECT_FALSE(unparsable.error().get_if<StorageError::Serialization>()->text.empty());

  // Clears the broken JSON in the same UPDATE, so that the title stored as a BLOB is the one
  // remaining reason to fail. A column of the wrong type is reported as a database error, not as
  // serialization.
  exec("UPDATE threads SET checkout_context_json=NULL,title=CAST(x'00' AS BLOB) WHERE id=" + id(broken));
  auto blob_title = threads::fetch_thread(*connection, broken);
  ASSERT_FALSE(blob_title);
  EXPECT_EQ(blob_title.error().kind(), StorageError::Kind::database);
  // The export's read admits a missing root only.
  auto export_blob_title = threads::fetch_thread(*connection, broken, threads::RootMessage::may_be_absent);
  ASSERT_FALSE(export_blob_title);
  EXPECT_EQ(export_blob_title.error().kind(), StorageError::Kind::database);

  // A list stops at the first row that fails and keeps nothing.
  const auto fine = thread("fine");
  interaction(fine, 1, "accepted");
  auto listed = connection->query(std::string(threads::thread_statement) + " WHERE " +
                                  std::string(threads::visible_thread) + " ORDER BY t.id DESC");
  ASSERT_TRUE(listed);
  auto list = threads::read_threads(*listed);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), StorageError::Kind::database);
  exec("UPDATE threads SET title='broken' WHERE id=" + id(broken));

  // A thread without any message cannot be read, but by the export's read,
  // with root 0.
  const auto empty = thread("empty");
  // With no message there is no root to read, and the normal read treats that as an error rather
  // than as a thread not found.
  auto rootless = threads::fetch_thread(*connection, empty);
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().kind(), StorageError::Kind::database);
  auto admitted = threads::fetch_thread(*connection, empty, threads::RootMessage::may_be_absent);
  ASSERT_TRUE(admitted) << admitted.error().display();
  ASSERT_TRUE(*admitted);
  EXPECT_EQ((*admitted)->id, empty);
  EXPECT_EQ((*admitted)->root_interaction_id, InteractionId{0});
  // A thread without messages would make the list below fail as well, so it is removed before the
  // visible threads are read again.
  exec("DELETE FROM threads WHERE id=" + id(empty));

  auto relisted = connection->query(std::string(threads::thread_statement) + " WHERE " +
                                    std::string(threads::visible_thread) + " ORDER BY t.id DESC");
  ASSERT_TRUE(relisted);
  auto all = threads::read_threads(*relisted);
  ASSERT_TRUE(all) << all.error().display();
  // With the title repaired both threads are listed, newest first. This shows that the earlier
  // failure came from the row and not from the statement.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, fine);
  EXPECT_EQ((*all)[1].id, broken);
}

// Compares payload texts without a database. Equal bytes match at once, even if they aren't JSON.
// Otherwise a match is possible in one direction only: the stored payload names a full model
// selection, the repeated one just its family, and the rest has equal parsed values.
TEST(SameCreationPayload, MatchesTheSameRequestAndAFamilyOnlyRepeatOfAFullSelection) {
  struct Case {
    std::string_view name;
    std::string stored;
    std::string requested;
    bool same;
  };
  // The stored form with all three selection members; the next line is the request that repeats it
  // with the family alone. Swapping the two must not match, as one case below checks.
  const std::string full = R"({"title":"T","modelSelection":{"familyId":4,"providerId":"codex","modelId":"m1"}})";
  const std::string family_only = R"({"title":"T","modelSelection":{"familyId":4}})";
  // The selection cases probe the limits of the widening. A familyId must be a positive integer up
  // to 9223372036854775807. Provider and model must be non-empty text without padding or control
  // characters. The longest accepted modelId is 199 letters plus one two-byte character: 200
  // characters but 201 bytes, so characters are counted, not bytes.
  const std::vector<Case> cases = {
      {"equal bytes, even unparsable", "{not json", "{not json", true},
      // Only the family-only repeat compares parsed values; any other
      // difference of the texts is another request.
      {"member order without a selection to widen", R"({"a":1,"b":{"x":1,"y":2}})", R"({"b":{"y":2,"x":1},"a":1})",
       false},
      {"member order of two full selections",
       R"({"modelSelection":{"familyId":4,"providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"modelId":"m1","providerId":"codex","familyId":4}})", false},
      {"a different value", R"({"a":1})", R"({"a":2})", false},
      {"one side unparsable", R"({"a":1})", R"({"a":1)", false},
      {"a family-only repeat of a full selection", full, family_only, true},
      {"member order around the selection",
       R"({"title":"T","n":{"a":1,"b":2},"modelSelection":{"modelId":"m1","familyId":4,"providerId":"codex"}})",
       R"({"modelSelection":{"familyId":4},"n":{"b":2,"a":1},"title":"T"})", true},
      {"another family", full, R"({"title":"T","modelSelection":{"familyId":5}})", false},
      {"another title", full, R"({"title":"U","modelSelection":{"familyId":4}})", false},
      {"the other way round", family_only, full, false},
      {"familyId 0", R"({"modelSelection":{"familyId":0,"providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":0}})", false},
      {"a negative familyId", R"({"modelSelection":{"familyId":-4,"providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":-4}})", false},
      {"a fractional familyId", R"({"modelSelection":{"familyId":4.5,"providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":4.5}})", false},
      {"a familyId text", R"({"modelSelection":{"familyId":"4","providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":"4"}})", false},
      {"the largest familyId",
       R"({"modelSelection":{"familyId":9223372036854775807,"providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":9223372036854775807}})", true},
      {"a familyId past 64 signed bits",
       R"({"modelSelection":{"familyId":9223372036854775808,"providerId":"codex","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":9223372036854775808}})", false},
      {"a two-member stored selection", R"({"modelSelection":{"familyId":4,"providerId":"codex"}})",
       R"({"modelSelection":{"familyId":4}})", false},
      {"a two-member request", full, R"({"title":"T","modelSelection":{"familyId":4,"providerId":"codex"}})", false},
      {"a one-member request without familyId", full, R"({"title":"T","modelSelection":{"providerId":"codex"}})",
       false},
      {"a three-member stored selection without modelId",
       R"({"modelSelection":{"familyId":4,"providerId":"codex","other":"m1"}})", R"({"modelSelection":{"familyId":4}})",
       false},
      {"an empty providerId", R"({"modelSelection":{"familyId":4,"providerId":"","modelId":"m1"}})",
       R"({"modelSelection":{"familyId":4}})", false},
      {"a padded modelId", R"({"modelSelection":{"familyId":4,"providerId":"codex","modelId":" m1"}})",
       R"({"modelSelection":{"familyId":4}})", false},
      {"a modelId with a control character",
       R"({"modelSelection":{"familyId":4,"providerId":"codex","modelId":"m\u00851"}})",
       R"({"modelSelection":{"familyId":4}})", false},
      {"a providerId number", R"({"modelSelection":{"familyId":4,"providerId":7,"modelId":"m1"}})",
       R"({"modelSelection":{"familyId":4}})", false},
      {"a modelId of 200 characters",
       R"({"modelSelection":{"familyId":4,"providerId":"codex","modelId":")" + std::string(199, 'm') + "\xc3\xa9" +
           R"("}})",
       R"({"modelSelection":{"familyId":4}})", true},
      {"a modelId of 201 characters",
       R"({"modelSelection":{"familyId":4,"providerId":"codex","modelId":")" + std::string(201, 'm') + R"("}})",
       R"({"modelSelection":{"familyId":4}})", false},
      {"no selection on either side", R"({"title":"T"})", R"({"title":"T","x":null})", false},
  };
  // The order of the arguments matters: what was stored first, what is requested now second.
  for (const auto& c : cases) {
    EXPECT_EQ(threads::same_creation_payload(c.stored, c.requested), c.same) << c.name;
  }
}

// Checks when a run's output may set the thread's icon: the run is accepted, the thread may
// choose, isn't imported and has no icon yet, and the proposal resolves to a known name.
TEST_F(ThreadsTest, AnAcceptedRunProposesTheThreadIconOnce) {
  // Published, so that the imported thread of the table can be read back by `visible`. Its icon
  // then stays empty because of the import and not because the thread is hidden.
  conversation_import("import-3", "published");
  struct Case {
    std::string_view name;
    std::string_view thread_columns;
    std::string_view thread_values;
    std::string_view status;
    nlohmann::json output;
    std::optional<std::string> icon;
  };
  // The second case also fixes how a proposal is resolved: " Circle_Alert " is stored as
  // "alert-circle", so the database holds the canonical name and not the text the run gave.
  const std::vector<Case> cases = {
      {"a known name", "icon_selection_eligible", "1", "accepted", {{"threadIconProposal", "compass"}}, "compass"},
      {"a name resolved to its canonical form",
       "icon_selection_eligible",
       "1",
       "accepted",
       {{"threadIconProposal", " Circle_Alert "}},
       "alert-circle"},
      {"an unknown name",
       "icon_selection_eligible",
       "1",
       "accepted",
       {{"threadIconProposal", "no-such-icon"}},
       std::nullopt},
      {"not a string", "icon_selection_eligible", "1", "accepted", {{"threadIconProposal", 3}}, std::nullopt},
      {"no proposal", "icon_selection_eligible", "1", "accepted", {{"answer", "x"}}, std::nullopt},
      {"an output that is not an object", "icon_selection_eligible", "1", "accepted", "compass", std::nullopt},
      {"a thread that may not choose", "", "", "accepted", {{"threadIconProposal", "compass"}}, std::nullopt},
      {"an imported thread",
       "icon_selection_eligible,conversation_import_id",
       "1,'import-3'",
       "accepted",
       {{"threadIconProposal", "compass"}},
       std::nullopt},
      {"a run not accepted",
       "icon_selection_eligible",
       "1",
       "failed",
       {{"threadIconProposal", "compass"}},
       std::nullopt},
      {"a thread with an icon",
       "icon_selection_eligible,icon",
       "1,'box'",
       "accepted",
       {{"threadIconProposal", "compass"}},
       "box"},
  };
  // Each case gets a new thread with a single run. The commit must succeed even where no icon is
  // taken, since an unusable proposal isn't an error; the thread read back tells whether it was
  // stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = thread("icon", c.thread_columns, c.thread_values);
    const auto run = interaction(t, 1, c.status);
    auto committed = threads::commit_thread_icon(*connection, InteractionId{run}, c.output);
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(visible(t).icon, c.icon);
  }

  // A second accepted run's proposal leaves the first icon in place.
  const auto t = thread("twice", "icon_selection_eligible", "1");
  const auto first = interaction(t, 1, "accepted");
  const auto second = interaction(t, 2, "accepted");
  // The output is written as an object with one member: nlohmann reads a list of pairs that start
  // with a string in this way.
  ASSERT_TRUE(threads::commit_thread_icon(*connection, InteractionId{first}, {{"threadIconProposal", "box"}}));
  // Compass is a known name and was accepted in the table above, so the icon already stored is the
  // sole reason it isn't taken here.
  auto again = threads::commit_thread_icon(*connection, InteractionId{second}, {{"threadIconProposal", "compass"}});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(visible(t).icon, std::optional<std::string>("box"));
}

// The write itself, below the service's checks: what it finds under the
// creation request id and what the catalog says inside its transaction.
TEST_F(ThreadsTest, TheCreationWriteAnswersFromItsOwnTransaction) {
  exec("INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (1,'top','/work/top','1','2')");
  conversation_import("import-2", "staging");
  const auto staged = thread("staged", "conversation_import_id", "'import-2'");
  interaction(staged, 1, "accepted");
  const std::string payload = R"({"title":"t"})";
  // Ties a creation request to the thread of a staging import. Its payload equals the one sent
  // later under the same id, so the write recognises the repeat and goes on to look for the
  // thread.
  exec("INSERT INTO thread_creation_requests(request_id,payload,thread_id) VALUES ('hidden','" + payload + "'," +
       id(staged) + ")");

  // Calls the write directly and waits for it. `made` and the context both live until `get`
  // returns, so the coroutine doesn't outlast what it uses.
  const auto insert = [&](threads::NewThread made) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, threads::insert_thread_with_creation_request(*store, std::move(made)),
                                        boost::asio::use_future);
    io.run();
    return future.get();
  };
  // Makes a new request on each call, because `insert` takes its argument by move and a used one
  // couldn't serve again.
  const auto base = [&] {
    return threads::NewThread{.title = "t",
                              .created_at = "5",
                              .harness_configuration_name = "codex-basic",
                              .permission_profile_id = "auto",
                              .initial_message = "m",
                              .payload = payload};
  };

  // A request whose thread is no longer visible has nothing to replay.
  auto hidden = base();
  // The id finds the stored request, but the thread behind it is hidden. The write must neither
  // return that thread nor create a second one, so it ends with a database error for the row it
  // couldn't read.
  hidden.creation_request_id = "hidden";
  auto replayed = insert(std::move(hidden));
  ASSERT_FALSE(replayed);
  // Asserted before the pointer is used in the next check; a null here means the error came from
  // another source.
  ASSERT_NE(replayed.error().database_source(), nullptr) << replayed.error().diagnostic();
  EXPECT_EQ(replayed.error().database_source()->message,
            "no rows returned by a query that expected to return at least one row");

  // The family is looked up again inside the write.
  auto removed = base();
  // The test adds no family with the id 999, so the lookup inside the write refuses it, with a
  // catalog error instead of a database one.
  removed.model_selection = vostrek::app_server::product::InteractionModelSelection{
      .family_id = vostrek::app_server::product::ModelFamilyId::unchecked(999),
      .provider_id = vostrek::app_server::product::ProviderId("codex"),
      .model_id = "m"};
  auto refused = insert(std::move(removed));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().catalog_source(), nullptr) << refused.error().diagnostic();
  EXPECT_EQ(refused.error().catalog_source()->code(), "model_family_removed");
  // One thread is left, the staged one, so neither refused request created a thread. The condition
  // id>0 leaves out the profile thread, whose id is -1.
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT COUNT(*) FROM threads WHERE id>0"),
            (std::vector<std::string>{"1"}));

  // A project thread without a folder of its own records the project's.
  auto in_project = base();
  // Names the project and no folder. The new thread is expected to carry the project's path
  // '/work/top' as its working directory.
  in_project.project_id = 1;
  in_project.creation_request_id = "new";
  auto made = insert(std::move(in_project));
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->thread.working_directory, std::optional<std::string>("/work/top"));
  // The thread returned by the write must equal what a separate read finds, so a caller needn't
  // read it again after creating it.
  EXPECT_EQ(made->thread, visible(made->thread.id));
  // The new request is stored under its id with the new thread, and the hidden one still points to
  // the staged thread. `rows` joins the columns of a row with '|'.
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT request_id,thread_id FROM thread_creation_requests ORDER BY "
                                   "request_id"),
            (std::vector<std::string>{"hidden|" + id(staged), "new|" + id(made->thread.id)}));
}

}  // namespace threads_test
