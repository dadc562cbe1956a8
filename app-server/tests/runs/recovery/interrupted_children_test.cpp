// The restart pass over launched recursive completion executions and the
// two background retries of children, over a real product.sqlite3 and the
// real graph server behind a forwarder: one execution's failure keeps that
// child for the retry and settles the rest; the retries settle what start-up
// kept, hold each child once, and keep trying with their lines.
#include "app_server/runs/recovery/interrupted_children.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/store.h"
#include "runs/recovery/recovery_fixture.h"

namespace interrupted_children_test {

using namespace std::chrono_literals;
namespace recovery = vostrek::app_server::runs::recovery;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::recovery_fixture::count_starting;
using vostrek::app_server::recovery_fixture::Json;
using vostrek::app_server::recovery_fixture::lines_of;
using vostrek::app_server::recovery_fixture::RecoveryTest;
using vostrek::app_server::recovery_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;

// The read a pass makes of a completion's current. The tests bend its answer to choose what a pass
// sees, and count its requests to prove that a settled child is left alone.
const ScriptedRoute projections_route{"POST", "/api/control/current-projections"};
// Requests counted here show whether a pass told the graph to fail a completion, as opposed to
// changing only the product's rows.
const ScriptedRoute transitions_route{"POST", "/api/control/interactions/{id}/current/transitions"};
const ScriptedRoute receipts_route{"POST", "/api/control/interactions/{id}/current/receipts"};

// Fast back-off for the retries: a test never waits for the real pauses.
constexpr recovery::ChildRetryPacing quick{1ms, 4ms};

// True for a request that names this one completion and no other: for 7, [7] matches, while [7,8]
// and ["7"] do not. The parse throws nothing; a malformed body is no object and so counts as no
// match, as does a body without the list.
bool asks_for(const SeenRequest& request, std::int64_t completion) {
  const Json body = Json::parse(request.body, nullptr, false);
  return body.is_object() && body.value("completionIds", Json::array()) == Json::array({completion});
}

// A well-formed 200 with no states, so the pass sees a completion the graph does not know, which
// is a different cause from a graph that fails to answer.
std::string empty_page() { return R"({"cursor":0,"hasMore":false,"states":[],"events":[]})"; }

// The permission profiles the children retry must be given, parsed from text so that no file is
// needed. "full" is defined but left out of the enabled ones.
vostrek::app_server::permissions::PermissionCatalog catalog() {
  auto parsed = vostrek::app_server::permissions::PermissionCatalog::parse_text(
      R"({"schemaVersion":1,"profiles":[)"
      R"({"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},)"
      R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},)"
      R"({"id":"full","label":"Full access","authority":"unrestricted","reviewer":"none"}],)"
      R"("enabledProfiles":["ask","auto"],"defaultProfile":"ask"})");
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return std::move(*parsed);
}

// Three launched executions in one pass, each with another outcome: one has no current to read,
// one is still active on the graph and must be failed, one has already succeeded there and must be
// accepted.
TEST_F(RecoveryTest, OneExecutionWithoutACurrentIsKeptForTheRetryWhileTheOthersSettle) {
  const auto missing_node = graph_interaction("Missing");
  const auto active_node = graph_interaction("Active");
  const auto done_node = graph_interaction("Done");
  // done_node is the interaction made last, so the last token is the one to use for it; making
  // another interaction in between would pair the wrong token with the node.
  ASSERT_TRUE(succeed(done_node, tokens.back()));
  const auto missing = child("running", missing_node);
  const auto active = child("running", active_node);
  // The product still says the child waits for approval although its node has succeeded. The
  // graph's state decides, so the child ends as accepted.
  const auto done = child("waiting_for_approval", done_node);
  execution(missing, missing_node, "launching");
  execution(active, active_node, "attached");
  execution(done, done_node, "attached");
  // Bends the answer for the missing node alone; the reads for the other two pass through with
  // what the real graph server said.
  graph.forwarder.rewrite(projections_route, [missing_node](const SeenRequest& request, ScriptedAnswer upstream) {
    return asks_for(request, missing_node) ? ScriptedAnswer::json(200, empty_page()) : upstream;
  });

  ::testing::internal::CaptureStderr();
  const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The active child and the done one count as reconciled, whether the end was a failure or an
  // acceptance. The kept child is not in the number.
  EXPECT_EQ(outcome->reconciled, 2u);
  EXPECT_EQ(outcome->kept_for_retry, std::vector<InteractionId>{InteractionId{missing}});
  const auto missing_text = std::to_string(missing_node);
  EXPECT_EQ(lines, std::vector<std::string>{"keeping launched recursive completion " + missing_text +
                                            " for a retry: canonical current is missing for launched recursive "
                                            "completion " +
                                            missing_text});
  // Being kept changes nothing: child, execution and graph node all stay as they were, so that a
  // later pass can still settle them from the real current.
  EXPECT_EQ(child_row(missing), "running|NULL|NULL");
  EXPECT_EQ(execution_row(missing), "launching|NULL|NULL");
  EXPECT_EQ(lifecycle(missing_node), "active");

  // A run still active at a restart has nobody left to finish it, so child, execution and graph
  // node are all failed, with the same reason in both product rows.
  EXPECT_EQ(child_row(active), "failed|NULL|application_restart");
  EXPECT_EQ(execution_row(active), "settled|NULL|application_restart");
  EXPECT_EQ(lifecycle(active_node), "failed");
  // One transition in all: the done node had already ended on the graph, and the missing one was
  // never acted on.
  const auto failed = graph.forwarder.requests(transitions_route);
  ASSERT_EQ(failed.size(), 1u);
  // The key is made from the child's id and its node's id, so child 5 on node 9 gives
  // "completion-execution-restart:5:9", and a repeated attempt for the same pair would carry the
  // same key.
  EXPECT_EQ(Json::parse(failed[0].request.body).at("operationKey"),
            "completion-execution-restart:" + std::to_string(active) + ":" + std::to_string(active_node));
  EXPECT_EQ(Json::parse(failed[0].request.body).at("transition"),
            (Json{{"kind", "fail"}, {"reason", "application_restart"}}));

  const auto accepted = child_row(done);
  ASSERT_TRUE(accepted.starts_with("accepted|")) << accepted;
  // Cuts the output out of status|output|reason. "accepted|" is 9 characters long; in
  // "accepted|{}|NULL" the last bar is at 11, which leaves 11 - 9 = 2 characters, "{}". Searching
  // for the bar from the end keeps one inside the JSON from cutting it short.
  const Json output = Json::parse(accepted.substr(9, accepted.rfind('|') - 9));
  EXPECT_EQ(output.at("nodeId"), done_node);
  EXPECT_EQ(execution_row(done), "settled|" + output.dump() + "|NULL");

  // A second pass settles nothing twice: only the kept one is asked for.
  graph.forwarder.reset(projections_route);
  // Taken after the first pass, whose own reads are in the count too, so the check below measures
  // the second pass alone.
  const auto before = graph.forwarder.requests(projections_route).size();
  const auto again = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  ASSERT_TRUE(again) << again.error().to_string();
  // With the rewrite gone the kept completion shows its real, active current, and so it is failed
  // like the active one before it.
  EXPECT_EQ(again->reconciled, 1u);
  EXPECT_TRUE(again->kept_for_retry.empty());
  EXPECT_EQ(graph.forwarder.requests(projections_route).size(), before + 1);
  EXPECT_EQ(child_row(missing), "failed|NULL|application_restart");
}

TEST_F(RecoveryTest, AGraphServerAnswering503KeepsEveryExecutionAndIsNoError) {
  const auto first_node = graph_interaction();
  const auto second_node = graph_interaction();
  const auto first = child("running", first_node);
  const auto second = child("submitted", second_node);
  execution(first, first_node, "launching");
  execution(second, second_node, "attached");
  // Unlike a rewrite, this answers in place of the graph server, and for whichever completion is
  // asked about.
  graph.forwarder.on(projections_route, ScriptedAnswer::json(503, R"({"error":"busy"})"));

  ::testing::internal::CaptureStderr();
  const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->reconciled, 0u);
  // Both children are kept, in the order they were created; the comparison covers the order as
  // well as the ids.
  EXPECT_EQ(outcome->kept_for_retry, (std::vector<InteractionId>{InteractionId{first}, InteractionId{second}}));
  ASSERT_EQ(lines.size(), 2u);
  // Matches the start of the line alone, since what follows is the cause, whose wording this test
  // does not fix.
  EXPECT_EQ(
      count_starting(lines, "keeping launched recursive completion " + std::to_string(first_node) + " for a retry: "),
      1u);
  EXPECT_EQ(
      count_starting(lines, "keeping launched recursive completion " + std::to_string(second_node) + " for a retry: "),
      1u);
  EXPECT_EQ(execution_row(first), "launching|NULL|NULL");
  EXPECT_EQ(execution_row(second), "attached|NULL|NULL");
  EXPECT_EQ(child_row(second), "submitted|NULL|NULL");
  // Without a readable current the pass must not fail a node, because the run may have succeeded
  // there.
  EXPECT_TRUE(graph.forwarder.requests(transitions_route).empty());
}

TEST_F(RecoveryTest, AFailingProductDatabaseEndsThePassWithItsError) {
  const auto node = graph_interaction();
  const auto id = child("running", node);
  execution(id, node, "launching");
  // Makes the settling update fail inside SQLite: ABORT undoes the statement and hands the message
  // to the caller. Reads and inserts still work, so the pass gets as far as writing its result.
  exec(
      "CREATE TRIGGER refuse_settlement BEFORE UPDATE ON completion_executions"
      " BEGIN SELECT RAISE(ABORT, 'disk is gone'); END");

  ::testing::internal::CaptureStderr();
  const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  exec("DROP TRIGGER refuse_settlement");

  // A graph failure concerns one child and is kept for a retry; a failure of the product's own
  // database ends the pass as an error, with no "keeping" line.
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("disk is gone"), std::string::npos) << outcome.error().to_string();
  EXPECT_TRUE(lines.empty());
  // Neither row may move without the other. A child marked failed beside an execution still
  // launching would leave the two tables disagreeing.
  EXPECT_EQ(execution_row(id), "launching|NULL|NULL");
  EXPECT_EQ(child_row(id), "running|NULL|NULL");
}

// A cause no later read changes: the child is ended once, with the lines
// of a reconciliation that failed for good, and nothing is kept.
TEST_F(RecoveryTest, ATerminalCurrentWithoutItsReasonOrAnOutputNamingAnotherNodeEndsTheChildOnce) {
  struct Case {
    const char* name;
    const char* lifecycle;  // the graph's state as the page shows it
    std::optional<std::string> safe_reason;
    std::string error;  // {} the completion; empty: settled with the reason
  };
  // A failed current without a reason leaves nothing to record and will not gain one later, so the
  // child is quarantined. A stopped one with its reason is complete and settles normally.
  const std::vector<Case> cases = {
      {"failed without a reason", "failed", std::nullopt, "terminal recursive completion {} has no safe reason"},
      {"stopped with its reason", "stopped", "cancelled_by_user", ""},
  };
  // The child, quarantined with the cause, and the one line that says so.
  const auto expect_ended = [this](std::int64_t id, const std::string& error, const std::vector<std::string>& lines) {
    // The whole list is compared, so a second line, or a "keeping" line beside this one, fails the
    // test too.
    EXPECT_EQ(lines, std::vector<std::string>{"quarantining interrupted recursive child " + std::to_string(id) +
                                              " after reconciliation failure: " + error});
    EXPECT_EQ(child_row(id), "failed|NULL|Canonical reconciliation pending: " + error);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = graph_interaction();
    const auto id = child("running", node);
    execution(id, node, "attached");
    graph.forwarder.rewrite(
        projections_route,
        [&c](const SeenRequest&, ScriptedAnswer upstream) {
          // Edits the page the real server gave, so all other fields stay genuine. The server
          // itself still holds the node as active.
          Json page = Json::parse(upstream.body);
          for (auto& state : page.at("states")) {
            state["lifecycle"] = c.lifecycle;
            // Erased first, so that a reason from the server cannot slip into the case that is
            // meant to have none.
            state.erase("safeReason");
            if (c.safe_reason) state["safeReason"] = *c.safe_reason;
          }
          upstream.body = page.dump();
          return upstream;
        },
        1);
    ::testing::internal::CaptureStderr();
    const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    // The rewrite refers to this round's case, so it is taken away before the loop moves on.
    graph.forwarder.reset(projections_route);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(outcome->kept_for_retry.empty());
    // The settled case: the graph's reason goes into both rows as it stands, giving
    // "failed|NULL|cancelled_by_user" for the child. A stopped completion still ends its child as
    // failed.
    if (c.error.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(child_row(id), "failed|NULL|" + *c.safe_reason);
      EXPECT_EQ(execution_row(id), "settled|NULL|" + *c.safe_reason);
      continue;
    }
    std::string error = c.error;
    // Puts the node's id in place of the two characters "{}": for node 7, "terminal recursive
    // completion 7 has no safe reason".
    error.replace(error.find("{}"), 2, std::to_string(node));
    expect_ended(id, error, lines);
    // Quarantine ends the child but does not settle its execution, which stays attached and is not
    // counted as reconciled.
    EXPECT_EQ(outcome->reconciled, 0u);
    EXPECT_EQ(execution_row(id), "attached|NULL|NULL");
    // Out of the next case's pass.
    exec("UPDATE completion_executions SET phase='settled',safe_reason='x' WHERE interaction_id=" + std::to_string(id));
  }

  const auto node = graph_interaction();
  // The node has to succeed, since it is for a succeeded completion that the pass goes on to read
  // the output.
  ASSERT_TRUE(succeed(node, tokens.back()));
  const auto id = child("running", node);
  execution(id, node, "launching");
  const ScriptedRoute output_route{"GET", "/api/control/interactions/" + std::to_string(node) + "/output"};
  graph.forwarder.rewrite(output_route, [](const SeenRequest&, ScriptedAnswer upstream) {
    Json body = Json::parse(upstream.body);
    // Turns the number into text, 7 into "7". The digits agree but the type does not, and that
    // must already count as naming another node.
    body["nodeId"] = std::to_string(body.at("nodeId").get<std::int64_t>());
    upstream.body = body.dump();
    return upstream;
  });
  ::testing::internal::CaptureStderr();
  const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->kept_for_retry.empty());
  expect_ended(id, "canonical output node mismatch for recursive completion " + std::to_string(node), lines);
}

// Kept while its current was missing, the child then shows a current that
// cannot change: the retry ends it and asks nothing more.
TEST_F(RecoveryTest, TheRetryEndsAKeptChildOnceItsCurrentCannotChange) {
  const auto node = graph_interaction();
  const auto id = child("running", node);
  execution(id, node, "attached");
  graph.forwarder.rewrite(projections_route, [node](const SeenRequest& request, ScriptedAnswer upstream) {
    return asks_for(request, node) ? ScriptedAnswer::json(200, empty_page()) : upstream;
  });
  ::testing::internal::CaptureStderr();
  const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Fatal, because the retry below is started with this child and would prove nothing if the first
  // pass had ended it.
  ASSERT_EQ(outcome->kept_for_retry, std::vector<InteractionId>{InteractionId{id}});

  graph.forwarder.reset(projections_route);
  // The empty page is gone; now the current is there, but as a failure without a reason, which no
  // later read would mend.
  graph.forwarder.rewrite(projections_route, [](const SeenRequest&, ScriptedAnswer upstream) {
    Json page = Json::parse(upstream.body);
    for (auto& state : page.at("states")) {
      state["lifecycle"] = "failed";
      state.erase("safeReason");
    }
    upstream.body = page.dump();
    return upstream;
  });
  const auto asked_before = graph.forwarder.requests(projections_route).size();
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(recovery::spawn_interrupted_children_retry(io.get_executor(), *store, graph.client, catalog(),
                                                         {InteractionId{id}}, quick));
  // Bounded only so that a fault cannot hang the suite.
  io.run_for(10s);
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  graph.forwarder.reset(projections_route);

  // The context stops by itself when it runs out of work, which tells a retry that ended from one
  // cut off by the time limit.
  EXPECT_TRUE(io.stopped()) << "the retry is still running";
  // One read in all. With pauses of a few milliseconds, a retry that went on would have asked many
  // more times within the limit.
  EXPECT_EQ(graph.forwarder.requests(projections_route).size(), asked_before + 1);
  const std::string error = "terminal recursive completion " + std::to_string(node) + " has no safe reason";
  EXPECT_EQ(lines, std::vector<std::string>{"quarantining interrupted recursive child " + std::to_string(id) +
                                            " after reconciliation failure: " + error});
  EXPECT_EQ(child_row(id), "failed|NULL|Canonical reconciliation pending: " + error);
}

TEST_F(RecoveryTest, TheRetrySettlesAKeptLaunchedChildOnceTheGraphAnswersAndHoldsEachChildOnce) {
  const auto node = graph_interaction();
  const auto id = child("running", node);
  execution(id, node, "launching");
  graph.forwarder.on(projections_route, ScriptedAnswer::json(503, "{}"));
  ::testing::internal::CaptureStderr();
  const auto outcome = run(recovery::reconcile_interrupted_recursive_completion_executions(*store, graph.client));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(outcome->kept_for_retry, std::vector<InteractionId>{InteractionId{id}});
  graph.forwarder.reset(projections_route);
  const auto asked_before = graph.forwarder.requests(projections_route).size();

  boost::asio::io_context io;
  // The child named twice, then again by a second request: one task, one
  // handling.
  EXPECT_TRUE(recovery::spawn_interrupted_children_retry(io.get_executor(), *store, graph.client, catalog(),
                                                         {InteractionId{id}, InteractionId{id}}, quick));
  // False because the one child named is already held by the first task, which has not yet run:
  // holding starts at the request, not at the first attempt.
  EXPECT_FALSE(recovery::spawn_interrupted_children_retry(io.get_executor(), *store, graph.client, catalog(),
                                                          {InteractionId{id}}, quick));
  // Bounded only so that a fault cannot hang the suite.
  io.run_for(60s);

  // Named three times over, the child is still read once.
  EXPECT_EQ(graph.forwarder.requests(projections_route).size(), asked_before + 1);
  EXPECT_EQ(child_row(id), "failed|NULL|application_restart");
  EXPECT_EQ(execution_row(id), "settled|NULL|application_restart");
  // Released once settled: a later request starts a task, which drops the
  // settled child without a call.
  EXPECT_TRUE(recovery::spawn_interrupted_children_retry(io.get_executor(), *store, graph.client, catalog(),
                                                         {InteractionId{id}}, quick));
  // The first run ended for lack of work and left the context stopped. Without the restart,
  // run_for would return at once, the new task would not run, and the check below would pass for
  // nothing.
  io.restart();
  // Bounded only so that a fault cannot hang the suite.
  io.run_for(60s);
  EXPECT_EQ(graph.forwarder.requests(projections_route).size(), asked_before + 1);
}

// Two children whose launch was refused: one node is still active and must be failed on the graph,
// the other has already ended and needs no transition.
TEST_F(RecoveryTest, ARefusedChildIsFailedOnTheGraphUnderItsKeyAndUnmarked) {
  const auto active_node = graph_interaction();
  const auto ended_node = graph_interaction();
  ASSERT_TRUE(succeed(ended_node, tokens.back()));
  const auto active = child("failed", active_node, "Child", 1);
  const auto ended = child("failed", ended_node, "Child", 1);

  ::testing::internal::CaptureStderr();
  const bool settled = run(recovery::fail_refused_children_graph(*store, graph.client));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  EXPECT_TRUE(settled);
  EXPECT_TRUE(lines.empty());
  const auto failed = graph.forwarder.requests(transitions_route);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].request.path,
            "/api/control/interactions/" + std::to_string(active_node) + "/current/transitions");
  const Json body = Json::parse(failed[0].request.body);
  // This key rests on the child's id alone, so child 5 gives "recursive-launch-refused:5", and its
  // prefix keeps it apart from the key of the restart pass.
  EXPECT_EQ(body.at("operationKey"), "recursive-launch-refused:" + std::to_string(active));
  EXPECT_EQ(body.at("transition"), (Json{{"kind", "fail"}, {"reason", "preparation_failed"}}));
  EXPECT_EQ(lifecycle(active_node), "failed");
  // An ended node keeps its outcome; the refusal does not overwrite a success.
  EXPECT_EQ(lifecycle(ended_node), "succeeded");
  // The pending mark is cleared for both, also for the child that needed no transition; otherwise
  // later passes would take it up again.
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT result_interaction_id||'|'||graph_failure_pending FROM action_invocations"
                                   " WHERE result_interaction_id IN (" +
                                       std::to_string(active) + "," + std::to_string(ended) +
                                       ") ORDER BY result_interaction_id"),
            (std::vector<std::string>{std::to_string(active) + "|0", std::to_string(ended) + "|0"}));
  // Nothing is left: the next pass asks the graph nothing.
  const auto asked = graph.forwarder.requests().size();
  EXPECT_TRUE(run(recovery::fail_refused_children_graph(*store, graph.client)));
  // Counted over all routes, so a read of any kind by the second pass would show.
  EXPECT_EQ(graph.forwarder.requests().size(), asked);
}

TEST_F(RecoveryTest, ARefusedChildWhoseFailKeepsFailingIsRetriedWithItsLineEveryAttempt) {
  const auto node = graph_interaction();
  const auto id = child("failed", node, "Child", 1);
  // A failing receipt call is enough to fail the whole attempt, so the child stays pending until
  // the route is reset.
  graph.forwarder.on(receipts_route, ScriptedAnswer::json(500, R"({"error":"down"})"));

  // Lets the graph answer once ten attempts have failed; the task then ends.
  std::thread healer([&] {
    // Waits on a thread of its own, since the test's thread is busy running the context. The limit
    // lets the join return even if ten requests never come.
    graph.forwarder.wait_for(receipts_route, 10, 60s);
    graph.forwarder.reset(receipts_route);
  });
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  recovery::spawn_refused_children_retry(io.get_executor(), *store, graph.client, quick);
  // Bounded only so that a fault cannot hang the suite.
  io.run_for(60s);
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  healer.join();

  std::size_t refused_answers = 0;
  // Counts by status because the attempt that succeeds may be recorded here as well. The number
  // can pass 10, as more attempts may fail between the tenth request and the reset.
  for (const auto& seen : graph.forwarder.requests(receipts_route)) refused_answers += seen.status == 500 ? 1 : 0;
  ASSERT_GE(refused_answers, 10u);
  EXPECT_EQ(count_starting(lines, "refused recursive child " + std::to_string(id) + " graph failure retry: "),
            refused_answers);
  // The summary comes once, at the tenth retry, and is not repeated by the attempts that follow.
  EXPECT_EQ(count_starting(lines, "refused recursive children still await their graph after 10 retries"), 1u);
  EXPECT_EQ(lifecycle(node), "failed");
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT graph_failure_pending FROM action_invocations"
                                   " WHERE result_interaction_id=" +
                                       std::to_string(id)),
            std::vector<std::string>{"0"});
}

}  // namespace interrupted_children_test
