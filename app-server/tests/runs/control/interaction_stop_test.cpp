// The user's Stop through both binaries: the answer and the rows by where
// the run stands, a queued run the graph server holds stopped on the
// graph (its transitions refused three times first), the graph's own
// ending winning over a late stop, and a stop racing the run's end.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "runs/control/control_world.h"

namespace interaction_stop_test {

using namespace vostrek::app_server::control_world;

const vostrek::testing::ScriptedRoute transitions{"POST", "/api/control/interactions/{node}/current/transitions"};

std::string stop_rows(ControlWorld& world, std::int64_t id) {
  const auto found = world.rows("SELECT COALESCE(error,'live') FROM interaction_stop_requests WHERE interaction_id=" +
                                std::to_string(id));
  return found.empty() ? "none" : found[0];
}

TEST(InteractionStop, TheAnswerAndTheRowsFollowWhereTheRunStands) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto first = world.world.first_message(thread);
  const auto other = world.accepted_thread("another conversation");
  const auto source = world.row(thread, "accepted", "graph_node_id", "900001");

  struct Case {
    std::string name;
    std::string status;
    std::string columns;
    std::string values;
    int answer;
    Json body;  // the error body, or the members the answer must hold
    std::string after;
  };
  const Json no_active_run = {
      {"code", "no_active_run"}, {"error", "This interaction has no active product run to stop."},
      {"familyId", nullptr},     {"harnessId", nullptr},
      {"modelId", nullptr},      {"providerId", nullptr}};
  const std::vector<Case> cases = {
      {"accepted", "", "", "", 200, {{"completionStatus", "accepted"}}, "accepted|-"},
      {"queued without a node",
       "queued",
       "",
       "",
       200,
       {{"completionStatus", "stopped"}, {"completionError", "Stopped before it started."}},
       "stopped|Stopped before it started."},
      {"paused", "paused", "completion_error", "'Vostrek restarted before this run started. Resume starts it.'", 422,
       no_active_run, "paused|Vostrek restarted before this run started. Resume starts it."},
      {"interrupted", "interrupted", "", "", 422, no_active_run, "interrupted|-"},
      {"unsent", "not_started", "", "", 422, no_active_run, "not_started|-"},
      {"an agent's child",
       "running",
       "",
       "",
       422,
       {{"code", "agent_child_stop"},
        {"error", "Only the agent that launched this child can stop it."},
        {"familyId", nullptr},
        {"harnessId", nullptr},
        {"modelId", nullptr},
        {"providerId", nullptr}},
       "running|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = first;
    if (!c.status.empty()) id = world.row(thread, c.status, c.columns, c.values);
    if (c.status == "queued")
      world.exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(id) + ")");
    if (c.name == "an agent's child") {
      world.exec(
          "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
          "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
          std::to_string(source) + ",9," + std::to_string(id) + ",'1000',1,1,1,'child-" + std::to_string(id) + "')");
    }
    const auto answer = world.stop(thread, id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.answer) << answer->body;
    const Json body = Json::parse(answer->body, nullptr, false);
    if (c.answer == 200) {
      for (const auto& [name, value] : c.body.items()) EXPECT_EQ(body.value(name, Json()), value) << name;
      EXPECT_EQ(body.at("id"), id);
    } else {
      EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(world.status_row(id), c.after);
    EXPECT_EQ(stop_rows(world, id), "none");
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM run_capacity_waits WHERE interaction_id=" + std::to_string(id)),
              Rows{"0"});
  }

  // Refusals before the run is looked at.
  struct Refusal {
    std::string name;
    std::int64_t thread;
    std::int64_t id;
    std::string cookie;
    int status;
    Json body;
  };
  const std::vector<Refusal> refusals = {
      {"read-only session",
       thread,
       first,
       vostrek::app_server::testing::read_only_cookie,
       403,
       {{"code", "read_only_session"}, {"error", "This Vostrek session is read-only."}}},
      {"thread id 0",
       0,
       first,
       vostrek::app_server::testing::write_cookie,
       422,
       {{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}},
      {"interaction id 0",
       thread,
       0,
       vostrek::app_server::testing::write_cookie,
       422,
       {{"code", "invalid_input"}, {"error", "interaction id must be a positive integer"}}},
      {"another thread's",
       other,
       first,
       vostrek::app_server::testing::write_cookie,
       422,
       {{"code", "invalid_input"}, {"error", "Interaction does not belong to this thread"}}},
      {"no such interaction",
       thread,
       987654,
       vostrek::app_server::testing::write_cookie,
       404,
       {{"error", "Not found: interaction 987654"}}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto answer = world.stop(r.thread, r.id, r.cookie);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status) << answer->body;
    EXPECT_EQ(Json::parse(answer->body, nullptr, false), r.body);
  }
}

TEST(InteractionStop, WithoutRootCurrentWritesStopIsUnavailableAndTheCapabilitiesSaySo) {
  ControlWorld world(RunServerOptions{});
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto first = world.world.first_message(thread);
  const auto answer = world.stop(thread, first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(
      Json::parse(answer->body),
      Json({{"code", "invalid_input"}, {"error", "Stop is unavailable in the diagnostic compatibility runtime"}}));
  const auto capabilities = world.get("/api/capabilities");
  ASSERT_TRUE(capabilities && capabilities->status == 200);
  EXPECT_EQ(Json::parse(capabilities->body).at("stopRuns"), false);
}

// A queued run whose graph node the graph server already holds: answered
// "submitted", then stopped on the graph under its own operation key once
// the graph takes the transition; each refused pass is one line with the
// growing delay.
TEST(InteractionStop, AQueuedRunTheGraphHoldsIsStoppedOnTheGraphOnceItsTransitionLands) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto capabilities = world.get("/api/capabilities");
  ASSERT_TRUE(capabilities && capabilities->status == 200);
  EXPECT_EQ(Json::parse(capabilities->body).at("stopRuns"), true);
  const auto thread = world.accepted_thread();
  const auto second = world.accepted_thread("a second conversation");
  const auto running = world.running_message(thread);
  const auto node = world.node_of(running);
  // A queued run on that active completion, written beside it.
  // (an invocation's result, whose prepared node is the graph's).
  const auto queued = world.row(second, "queued");
  world.exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(queued) + ")");
  world.exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id) VALUES (" +
      std::to_string(world.world.first_message(second)) + ",9," + std::to_string(queued) + ",'1000',1,1,0,'user'," +
      std::to_string(node) + ")");
  world.world.graph.forwarder->on(transitions, ScriptedAnswer::json(500, R"({"error":"held"})"), 3);

  const auto answer = world.stop(second, queued);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(Json::parse(answer->body).at("completionStatus"), "submitted");
  EXPECT_EQ(Json::parse(answer->body).at("stopRequested"), true);
  EXPECT_EQ(world.rows("SELECT COUNT(*) FROM run_capacity_waits WHERE interaction_id=" + std::to_string(queued)),
            Rows{"0"});

  ASSERT_TRUE(world.becomes(queued, "stopped|Stopped. Send a follow-up to continue.")) << world.status_row(queued);
  const std::string line = "could not settle the Stop of queued run " + std::to_string(queued) + "; retrying in ";
  for (const std::string delay :
       {"100ms: graph Stop failed: ", "200ms: graph Stop failed: ", "400ms: graph Stop failed: "}) {
    EXPECT_TRUE(world.stderr_line(line + delay)) << delay << "\n" << ::testing::PrintToString(world.lines);
  }
  // The landed transition: the user's reason under the run's own key.
  bool landed = false;
  for (const auto& seen : world.world.graph.forwarder->requests(transitions)) {
    if (!seen.upstream_status || *seen.upstream_status >= 300) continue;
    const Json body = Json::parse(seen.request.body, nullptr, false);
    EXPECT_EQ(body.value("operationKey", ""), "product-stop:" + std::to_string(queued)) << seen.request.body;
    EXPECT_NE(seen.request.body.find("cancelled_by_user"), std::string::npos) << seen.request.body;
    landed = true;
  }
  EXPECT_TRUE(landed);
  EXPECT_EQ(stop_rows(world, queued), "live");
}

// When the graph ended the completion first, its ending is the run's:
// a stopped completion stops it, a failed one fails it with the sentence,
// a succeeded one accepts the graph's output.
TEST(InteractionStop, TheGraphsOwnEndingWinsOverALateStop) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto first = world.world.first_message(thread);
  const auto accepted_node = world.node_of(first);
  // A completion the harness failed: the graph fails it too.
  const auto failing_thread = world.accepted_thread("a failing conversation");
  world.world.harness.reset(harness_routes::complete);
  world.world.harness.on(harness_routes::complete, harness_answers::failure(500, "execution", "none"));
  const auto failed = world.world.send(failing_thread, "this one fails");
  ASSERT_TRUE(world.world.settled(failed, "failed")) << world.status_row(failed);
  // The runs themselves, put back to queued as if their end had not been
  // seen yet.
  struct Case {
    std::string name;
    std::int64_t id;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"failed first", failed, "failed|The graph ended this run as Failed before its Stop landed."},
      {"succeeded first", first, "accepted|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.exec(
        "UPDATE interactions SET completion_status='queued',completion_error=NULL,completion_output_json=NULL "
        "WHERE id=" +
        std::to_string(c.id) + "; INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(c.id) +
        ")");
    const auto owner =
        std::stoll(world.rows("SELECT thread_id FROM interactions WHERE id=" + std::to_string(c.id)).at(0));
    const auto answer = world.stop(owner, c.id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(Json::parse(answer->body).value("completionStatus", ""), "submitted");
    EXPECT_TRUE(world.becomes(c.id, c.after)) << world.status_row(c.id);
  }
  EXPECT_EQ(Json::parse(
                world.rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(first)).at(0)),
            world.world.agent().graph_output(accepted_node));
}

// The harness answers while the stop is recorded: the run ends once, and
// what it ended as stays, its attempt closed.
TEST(InteractionStop, AStopRacingTheRunsEndGivesOneOutcome) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  world.world.harness.on(harness_routes::cancel, harness_answers::cancelled(true));
  const auto thread = world.accepted_thread();
  const auto running = world.running_message(thread);
  auto stopping = std::async(std::launch::async, [&] { return world.stop(thread, running); });
  world.release();
  const auto answer = stopping.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  ASSERT_TRUE(vostrek::testing::eventually(
      [&] {
        const auto row = world.status_row(running);
        return row.starts_with("accepted|") || row.starts_with("stopped|") || row.starts_with("failed|");
      },
      30s))
      << world.status_row(running);
  const auto outcome = world.status_row(running);
  // Settled stays settled.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(world.status_row(running), outcome);
  EXPECT_TRUE(vostrek::testing::eventually(
      [&] {
        return world.rows("SELECT COUNT(*) FROM interaction_attempts WHERE interaction_id=" + std::to_string(running) +
                          " AND outcome='running'") == Rows{"0"};
      },
      10s));
}

// The app server killed while a running run's graph stop is held: after
// the restart the run is failed with the restart's sentence.
TEST(InteractionStop, AKillWhileTheStopTransitionIsHeldLeavesTheRunFailedAfterTheRestart) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto running = world.running_message(thread);
  // Only the stop's own transition hangs: the restart's reconciliation
  // reaches the graph server.
  world.world.graph.forwarder->on(transitions, ScriptedAnswer::hung(), 1);
  const auto answer = world.stop(thread, running);
  ASSERT_TRUE(answer && answer->status == 200);
  ASSERT_FALSE(world.world.graph.forwarder->wait_for(transitions, 1, 30s).empty());
  world.world.server->restart(SIGKILL);
  EXPECT_TRUE(
      world.becomes(running, "failed|Stop was interrupted when Vostrek restarted. Send a follow-up to continue."))
      << world.status_row(running);
}

}  // namespace interaction_stop_test
