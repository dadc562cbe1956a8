// Start-up's settlement of interrupted work over rows a stopped process
// left in product.sqlite3: without the runtime options only the passes over
// the database run; every pass writes its count line only above zero; a
// second start changes nothing but the recount of invocation results.
// With the real graph server, a permanent failure of one interaction
// quarantines it and a transient one keeps a run for Resume.
#include "app_server/runs/recovery/interrupted_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app_server/records/permissions/permission_catalog.h"
#include "fixtures/app_server.h"
#include "fixtures/run_fixture.h"
#include "runs/capacity_fixture.h"
#include "testing/sql_rows.h"

namespace interrupted_work_test {

namespace recovery = vostrek::app_server::runs::recovery;
namespace permissions = vostrek::app_server::permissions;
using run_capacity_fixture::StderrFile;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using Rows = std::vector<std::string>;

// Given to a run that nobody had asked to stop; its status becomes "interrupted", which is what
// Resume works from.
const std::string resume = "Vostrek restarted while this run was in progress. Resume runs it again.";
// Given to a run with a stop request on record. It becomes "failed", so it is not offered for
// Resume.
const std::string follow_up = "Interaction was interrupted when Vostrek stopped. Send a follow-up to continue.";
// Written in two places: as the waiting interaction's error and as the rationale of each aborted
// request.
const std::string approval = "Approval request was aborted because its harness session ended when Vostrek stopped.";
// For a keyed result without a prepared graph node; its row goes back to "not_started".
const std::string invocation =
    "Action invocation was interrupted before graph acceptance. Invoke the action again to resume its leased result.";
// For a result whose source was itself still running. The row keeps its status and gets this text
// as its error, since its end has to wait for the graph.
const std::string delegated =
    "Delegated work was interrupted when Vostrek stopped. It ends as soon as the graph can be reached.";
// For a result that needs no graph lease; it ends as "failed".
const std::string legacy =
    "Legacy action invocation was interrupted before graph acceptance. Its action remains unresolved.";

// Each test writes rows through the helpers, runs the step with no graph client and compares both
// the stderr lines and the rows. `catalog` is filled in SetUp and has to outlive the awaited step,
// which takes it by reference here.
class InterruptedWorkTest : public run_capacity_fixture::CapacityTest {
 protected:
  void SetUp() override {
    CapacityTest::SetUp();
    // A fatal assertion in the base SetUp does not stop this one, and the inserts below need its
    // database.
    if (HasFatalFailure()) return;
    auto parsed = permissions::PermissionCatalog::parse_text(vostrek::app_server::testing::permission_catalog_json());
    ASSERT_TRUE(parsed);
    catalog.emplace(std::move(*parsed));
    thread_id = thread("t", "harness_configuration_name", "'codex-main'");
    // The import comes first because the thread inserted next refers to it by id.
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
        "created_at) VALUES ('imported','aa',1,'{}','{}','published','1000')");
    imported_thread = thread("imported", "conversation_import_id", "'imported'");
    // Sequence 100 leaves the low numbers of the imported thread free for the tests.
    interaction(imported_thread, 100, "accepted", "completion_output_json", "'{}'");
  }

  // The step without a runtime client; its lines.
  Rows reconcile_without_runtime() {
    // Has to exist before the step starts, because the count lines are written to stderr while it
    // runs.
    StderrFile err(dir / "stderr.txt");
    // The null pointer stands for the absent runtime client and keeps the step to its database
    // passes.
    auto reconciling = recovery::reconcile_interrupted_work(*store, nullptr, *catalog);
    auto reconciled = await(std::move(reconciling));
    EXPECT_TRUE(reconciled) << reconciled.error().to_string();
    return err.lines();
  }

  // A running attempt has no finish time, so finished_at is NULL; another outcome gets '2000'. The
  // effect boundary starts as "none", which lets a test see recovery change it to "unknown".
  void attempt(std::int64_t interaction_id, std::string_view outcome = "running") {
    const bool running = outcome == "running";
    exec(
        "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
        "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
        "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
        "VALUES (" +
        std::to_string(interaction_id) + ",1,'1000'," + (running ? "NULL" : "'2000'") +
        ",7,3,'codex-main',2,'sha256:harness','codex','codex-cli',4,'gpt-5','cli','" + std::string(outcome) +
        "','none')");
  }
  // An invocation of action 9 at `source` whose result is `result`.
  void invocation_row(std::int64_t source, std::int64_t result, std::string_view lease_agent_key_prepared) {
    // The last argument is a piece of SQL with four values in column order: lease required, agent
    // invoked, key, prepared node. "1,0,'k',NULL" is a leased, keyed invocation that was not
    // marked as an agent's and has no node. The result's id also serves as the action id.
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,agent_invoked,invocation_key,prepared_graph_node_id,authoritative) VALUES (" +
        std::to_string(source) + "," + std::to_string(result) + "," + std::to_string(result) + ",'1000'," +
        std::string(lease_agent_key_prepared) + ",1)");
  }
  // The receipt an unprepared keyed invocation is stored with.
  void receipt(std::int64_t result) {
    exec(
        "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,"
        "attachments_json) VALUES (" +
        std::to_string(result) + ",NULL,'[]')");
  }
  // Requests of one interaction differ in their request id alone, so an interaction can hold
  // several open ones.
  void approval_request(std::int64_t interaction_id, std::string_view request) {
    exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at) VALUES ('" +
        std::string(request) + "'," + std::to_string(interaction_id) +
        ",'call','session','Run?','Because.','{}','[]','this','1000')");
  }

  // "status|error" of each interaction, by id.
  Rows rows_of(const std::vector<std::int64_t>& ids) {
    // Results follow the order of `ids`, not of the table, so expected lists can be written in the
    // order the test made its rows. An id without a row throws at at(0) instead of being skipped.
    Rows out;
    for (const auto id : ids) {
      out.push_back(vostrek::testing::rows(*connection,
                                           "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM "
                                           "interactions WHERE id=" +
                                               std::to_string(id))
                        .at(0));
    }
    return out;
  }

  // Optional because the catalog comes from parsing in SetUp, after the fixture has been
  // constructed.
  std::optional<permissions::PermissionCatalog> catalog;
  std::int64_t thread_id = 0;
  std::int64_t imported_thread = 0;
};

// One database holds a message of each kind at once, so the test also shows that the passes do not
// take each other's rows: the waiting run, for example, is settled with its approvals and is
// missing from the ordinary count.
TEST_F(InterruptedWorkTest, WithoutTheRuntimeOnlyThePassesOverTheDatabaseRunEachWithItsCountLine) {
  // Already accepted, so no pass counts it; it serves as the source of the invocations that no
  // agent made.
  const auto source = interaction(thread_id, 1, "accepted", "completion_output_json", "'{}'");
  // Ordinary runs.
  const auto plain_running = interaction(thread_id, 2, "running");
  attempt(plain_running);
  const auto stopping = interaction(thread_id, 3, "submitted");
  stop_request(stopping);
  // The input identity does not save this run from its stop request: it fails with the same text
  // as the unidentified one above.
  const auto identified = interaction(thread_id, 4, "running", "input_identity,input_digest", "'identity','sha256:d'");
  stop_request(identified);
  // Stays "running" to the end of the test, because runs of an imported thread are not recovered
  // here.
  const auto imported = interaction(imported_thread, 1, "running");
  // A run that waited on its approval.
  const auto waiting = interaction(thread_id, 5, "waiting_for_approval");
  approval_request(waiting, "request-1");
  // Two requests on one interaction make the approval line say 2 while a single row fails.
  approval_request(waiting, "request-2");
  // Invocation results: unprepared keyed, an agent's (marked now), another
  // leased, a legacy one.
  const auto unprepared = interaction(thread_id, 6, "running");
  invocation_row(source, unprepared, "1,0,'k',NULL");
  receipt(unprepared);
  const auto agents = interaction(thread_id, 7, "submitted");
  // The source is created inline and is itself running, which is what makes its result an agent's
  // child although agent_invoked is stored as 0. That source is also an ordinary run and adds one
  // to the last count.
  invocation_row(interaction(thread_id, 8, "running"), agents, "1,0,'k',7001");
  // Has a lease and a prepared node, so the result is kept for Resume, while the unprepared one
  // above goes back to "not_started".
  const auto leased = interaction(thread_id, 9, "running");
  invocation_row(source, leased, "1,0,'k',7002");
  // The lease flag is 0, so there is no leased result to keep and the row fails.
  const auto unleased = interaction(thread_id, 10, "running");
  invocation_row(source, unleased, "0,0,'legacy',7003");

  const Rows lines = reconcile_without_runtime();
  // The last two counts are both 4 but cover different rows. Invocation results are `unprepared`,
  // `agents`, `leased` and `unleased`; ordinary runs are `plain_running`, `stopping`, `identified`
  // and the running source at sequence 8.
  EXPECT_EQ(lines, (Rows{
                       "marked 1 interrupted result(s) as agents' children",
                       "marked 2 interrupted approval request(s) aborted during backend startup",
                       "reconciled 4 interrupted action invocation result(s), preserving leased results for "
                       "source-pair recovery",
                       "recovered 4 interrupted ordinary interaction(s) during backend startup",
                   }));
  EXPECT_EQ(
      rows_of({plain_running, stopping, identified, imported, waiting, unprepared, agents, leased, unleased}),
      (Rows{"interrupted|" + resume, "failed|" + follow_up, "failed|" + follow_up, "running|-", "failed|" + approval,
            "not_started|" + invocation, "submitted|" + delegated, "interrupted|" + resume, "failed|" + legacy}));
  // A single attempt was stored, so the list has one row. The attempt is closed along with its
  // interaction, and its effect boundary turns to "unknown".
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT outcome||'|'||failure_category||'|'||effect_boundary||'|'||"
                                   "(finished_at IS NOT NULL) FROM interaction_attempts"),
            (Rows{"execution_failed|application_restart|unknown|1"}));
  // Each request gets its own resolution, even where two share an interaction. Without ORDER BY
  // the database could return them in either order.
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT request_id||'|'||outcome||'|'||actor||'|'||rationale FROM "
                                   "approval_resolutions ORDER BY request_id"),
            (Rows{"request-1|aborted|host|" + approval, "request-2|aborted|host|" + approval}));
}

TEST_F(InterruptedWorkTest, ASecondStartChangesNothingButTheRecountOfInvocationResults) {
  const auto source = interaction(thread_id, 1, "accepted", "completion_output_json", "'{}'");
  const auto plain_running = interaction(thread_id, 2, "running");
  attempt(plain_running);
  const auto unprepared = interaction(thread_id, 3, "running");
  invocation_row(source, unprepared, "1,0,'k',NULL");
  receipt(unprepared);
  const auto waiting = interaction(thread_id, 4, "waiting_for_approval");
  approval_request(waiting, "request-1");
  // Three lines and not four: approvals, invocation results and ordinary runs have one row each,
  // and no source is running, so nothing is marked as an agent's child.
  ASSERT_EQ(reconcile_without_runtime().size(), 3U);
  const Rows first = rows_of({plain_running, unprepared, waiting});
  const Rows attempts = vostrek::testing::rows(*connection, "SELECT * FROM interaction_attempts");

  // The unprepared result still matches its pass after it has gone back to "not_started", so it is
  // counted again although its row comes out the same.
  EXPECT_EQ(reconcile_without_runtime(),
            (Rows{"reconciled 1 interrupted action invocation result(s), preserving leased results for source-pair "
                  "recovery"}));
  EXPECT_EQ(rows_of({plain_running, unprepared, waiting}), first);
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT * FROM interaction_attempts"), attempts);
}

TEST_F(InterruptedWorkTest, NothingInterruptedWritesNoLine) {
  interaction(thread_id, 1, "accepted", "completion_output_json", "'{}'");
  // A row that already carries the Resume text is settled, so it is not recovered or counted
  // again.
  interaction(thread_id, 2, "interrupted", "completion_error", "'" + resume + "'");
  EXPECT_EQ(reconcile_without_runtime(), Rows{});
}

TEST_F(InterruptedWorkTest, AFailingStatementEndsTheStepWithItsErrorAndLeavesItsTransactionUndone) {
  const auto plain_running = interaction(thread_id, 1, "running");
  attempt(plain_running);
  // The trigger fires on the write that would set "interrupted" and aborts it, which places the
  // failure in the middle of the ordinary pass.
  exec(
      "CREATE TRIGGER recovery_fault BEFORE UPDATE OF completion_status ON interactions "
      "WHEN NEW.completion_status='interrupted' BEGIN SELECT RAISE(ABORT,'injected fault'); END;");
  // Captured here and not through reconcile_without_runtime(), because that helper expects the
  // step to succeed.
  StderrFile err(dir / "stderr.txt");
  auto reconciling = recovery::reconcile_interrupted_work(*store, nullptr, *catalog);
  auto reconciled = await(std::move(reconciling));
  ASSERT_FALSE(reconciled);
  EXPECT_NE(reconciled.error().to_string().find("injected fault"), std::string::npos);
  EXPECT_EQ(rows_of({plain_running}), (Rows{"running|-"}));
  // The attempt is checked next to its interaction: the two belong together, and an attempt closed
  // beside a run still "running" would mean that half of the change was kept.
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT outcome FROM interaction_attempts"), (Rows{"running"}));
  // A count line would claim work that was undone, so a failed pass writes none.
  EXPECT_EQ(err.lines(), Rows{});
}

// ---- With the real graph server.

const ScriptedRoute output_route{"GET", "/api/control/interactions/{node}/output"};
const ScriptedRoute metadata_route{"GET", "/api/control/interactions/{node}"};

// Uses RunTest for its graph server, where the tests above need the database alone. Nodes are not
// kept in the fixture, since these tests look at rows, log lines and scripted routes.
class InterruptedWorkOnGraphTest : public vostrek::app_server::run_fixture::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    // Lets recovery read a completion's current state from the graph.
    graph.client.temporal_features.schema_read = true;
  }
  std::int64_t bound(std::string_view status, std::int64_t sequence) {
    const auto node = graph.create_plain("message " + std::to_string(sequence));
    return interaction(thread_id, sequence, status,
                       "graph_node_id,harness_configuration_name,harness_configuration_digest,"
                       "effective_execution_digest,effective_permission_receipt_json",
                       std::to_string(node) + ",'codex-main','sha256:cfg','sha256:execution','{}'");
  }
  Rows reconcile() {
    StderrFile err(dir / "stderr.txt");
    // Passing the client adds the settlement against the graph to the database passes.
    auto reconciling = recovery::reconcile_interrupted_work(*store, &graph.client, *catalog);
    auto reconciled = await(std::move(reconciling));
    EXPECT_TRUE(reconciled) << reconciled.error().to_string();
    return err.lines();
  }
};

TEST_F(InterruptedWorkOnGraphTest, APermanentFailureQuarantinesTheInteractionAndATransientOneKeepsARunForResume) {
  const auto mismatched = bound("running", 1);
  // Node 12 is not the one this message is bound to, and a mismatch is permanent: asking again
  // would not change it.
  graph.forwarder->on(output_route, ScriptedAnswer::json(200, R"({"nodeId":"12"})"));
  // The row keeps the error behind a "pending" prefix, while the log line names the interaction
  // and carries the same error text.
  const std::string pending =
      "Canonical reconciliation pending: canonical output node mismatch for interaction " + std::to_string(mismatched);
  const Rows lines = reconcile();
  EXPECT_EQ(lines, (Rows{"quarantining interrupted interaction " + std::to_string(mismatched) +
                         " after reconciliation failure: canonical output node mismatch for interaction " +
                         std::to_string(mismatched)}));
  EXPECT_EQ(row(mismatched), "failed|" + pending);

  // Takes the wrong output away again, so the second start fails for the metadata answer alone.
  graph.forwarder->reset(output_route);
  // Starts as "interrupted" with the Resume text, so the transient failure has nothing to write:
  // the row stays as it is and the log speaks of keeping a run.
  const auto kept = bound("interrupted", 2);
  exec("UPDATE interactions SET completion_error='" + resume + "' WHERE id=" + std::to_string(kept));
  graph.forwarder->on(metadata_route, ScriptedAnswer::json(503, "{}"));
  EXPECT_EQ(reconcile(), (Rows{"keeping interrupted run " + std::to_string(kept) +
                               " for the user's Resume after startup reconciliation failed: runtime request failed "
                               "with HTTP 503: {}"}));
  EXPECT_EQ(row(kept), "interrupted|" + resume);
  // The quarantined message is "failed" by now. The second start neither reports it again nor
  // changes its error.
  EXPECT_EQ(row(mismatched), "failed|" + pending);
}

TEST_F(InterruptedWorkOnGraphTest, ATransientFailureOfAnUnidentifiedMessageOffersItForResume) {
  // This row is still "running", so unlike the kept run above it has to be changed to
  // "interrupted" before Resume can be offered.
  const auto running = bound("running", 1);
  graph.forwarder->on(metadata_route, ScriptedAnswer::json(503, "{}"));
  EXPECT_EQ(reconcile(), (Rows{"keeping interrupted message " + std::to_string(running) +
                               " for the user's Resume after a transient startup reconciliation failure: runtime "
                               "request failed with HTTP 503: {}"}));
  EXPECT_EQ(row(running), "interrupted|" + resume);
}

TEST_F(InterruptedWorkOnGraphTest, ACancellationRefusedByStatusEndsAtOnceAndAFailedOneIsRetriedWithOneLine) {
  // Millisecond waits keep the retries short; with a cap of two units the delay cannot grow beyond
  // 2 ms.
  const recovery::CancellationPacing quick{
      .attempts = 3, .unit = std::chrono::milliseconds(1), .cap = std::chrono::milliseconds(2)};
  const auto run_cancellation = [&](std::int64_t completion) {
    StderrFile err(dir / "stderr.txt");
    // The cancellation is spawned and not awaited, so it makes progress only while `io` runs
    // below.
    recovery::spawn_approval_cancellation(io.get_executor(), graph.client, 5, completion, quick);
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this call. run() then returns when the cancellation has finished.
    io.restart();
    io.run();
    return err.lines();
  };
  interaction(thread_id, 1, "accepted", "completion_output_json", "'{}'");
  // An HTTP status is an answer, so the cancellation ends after one request and writes nothing.
  harness.on(vostrek::testing::harness_routes::cancel, ScriptedAnswer::json(404, R"({"error":"unknown"})"));
  EXPECT_EQ(run_cancellation(9001), Rows{});
  EXPECT_EQ(harness.requests(vostrek::testing::harness_routes::cancel).size(), 1U);

  harness.reset(vostrek::testing::harness_routes::cancel);
  // A dropped connection brings no answer, which is the kind of failure that is tried again.
  harness.on(vostrek::testing::harness_routes::cancel, ScriptedAnswer::dropped());
  const Rows lines = run_cancellation(9002);
  EXPECT_EQ(harness.requests(vostrek::testing::harness_routes::cancel).size(), 4U);
  // The retries share one line, so a harness that stays away does not fill the log. Only the start
  // of the line is compared, because the connection error's own text follows "retrying: ".
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind(
                "recursive completion 9002 blocked on an approval could not be cancelled after restart; retrying: ", 0),
            0U)
      << lines[0];
}

}  // namespace interrupted_work_test
