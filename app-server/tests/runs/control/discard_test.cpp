// Discard of the runs a restart left paused or interrupted, through both
// binaries: a run never prepared stops at once, a prepared one becomes a
// live stop for the background settlement and ends stopped on the graph
// with the discard's text, and what a Discard refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "fixtures/app_server.h"
#include "runs/control/restart_fixture.h"
#include "support/async/blocking_pool.h"
#include "testing/eventually.h"
#include "testing/sql_rows.h"

namespace discard_test {

using namespace std::chrono_literals;
using restart_fixture::Answer;
using restart_fixture::id;
using restart_fixture::Json;
using restart_fixture::RestartWorld;
using restart_fixture::Rows;
namespace harness_routes = restart_fixture::harness_routes;

// The text stored as the run's completion error, whether the run stops at once or only after its
// stop has settled on the graph.
inline constexpr std::string_view discarded = "Discarded after Vostrek restarted.";

TEST(Discard, ARunNeverPreparedStopsAtOnceAndARepeatAnswersItAsItStands) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  const auto run = world.paused_run(2, "interrupted");
  // Counted before the Discard, so the comparison below shows that discarding started no harness
  // call.
  const auto before = world.completes();
  // The second pass repeats the Discard on a run that is already stopped. It must give the same
  // answer, not a refusal.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Answer answer = world.post(world.run_path(run, "discard"));
    ASSERT_EQ(answer.status, 200U) << answer.body.dump();
    EXPECT_EQ(answer.body.at("id"), run);
    EXPECT_EQ(answer.body.at("completionStatus"), "stopped");
    EXPECT_EQ(world.state(run), "stopped|" + std::string(discarded));
  }
  // One row after two requests: the repeat recorded no second discard.
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_discards WHERE interaction_id=" + id(run)), Rows{"1"});
  EXPECT_EQ(world.completes(), before);

  // A run no restart touched is not the Discard's.
  const auto running = world.paused_run(3, "running");
  const Answer refused = world.post(world.run_path(running, "discard"));
  EXPECT_EQ(refused.status, 409U) << refused.body.dump();
  EXPECT_EQ(refused.body, Json({{"code", "run_not_resumable"},
                                {"error", "Only a run that a restart paused or interrupted can be discarded."}}));
  // paused_run() gave this row the paused text even though its status is "running". Finding both
  // unchanged shows that the refusal wrote nothing.
  EXPECT_EQ(world.state(running), "running|" + std::string(restart_fixture::paused_text));
}

TEST(Discard, APreparedRunIsHandedToItsStopAndARepeatAnswersItAsItStands) {
  RestartWorld world;
  ASSERT_NE(world.first, 0);
  // The harness holds the run until the app server is gone.
  std::atomic<bool> let_go = false;
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const vostrek::testing::SeenRequest&) {
    // The wait ends by itself after 6000 rounds of 10 ms, about 60 seconds, so the harness's
    // thread is not held forever if the test stops early.
    for (int i = 0; i < 6000 && !let_go; ++i) std::this_thread::sleep_for(10ms);
    return vostrek::testing::ScriptedAnswer::json(500, "{}");
  });
  const auto held = world.completes();
  const auto run = world.send(world.thread_id, "and their tests");
  ASSERT_NE(run, 0);
  // Once the harness has this call, the run is in progress beyond the app server, which is the
  // state the kill has to catch. Counting from the earlier total keeps the conversation's first
  // completion out of it.
  ASSERT_EQ(world.harness.wait_for(harness_routes::complete, held + 1, 30s).size(), held + 1);
  // SIGKILL leaves the server no chance to record an ending, so start-up has to find the run as it
  // was left.
  world.server->restart(SIGKILL);
  // The harness is let go only after the restart. Its 500 would otherwise reach the old server and
  // end the run as failed before the kill.
  let_go = true;
  // Start-up offers the run it found in progress for Resume.
  ASSERT_EQ(world.state(run), "interrupted|" + std::string(restart_fixture::interrupted_text));

  const Answer answer = world.post(world.run_path(run, "discard"));
  ASSERT_EQ(answer.status, 200U) << answer.body.dump();
  // The answer comes before the stop has settled: the run is still "submitted", and stopRequested
  // tells the client that it is ending.
  EXPECT_EQ(answer.body.at("completionStatus"), "submitted") << answer.body.dump();
  EXPECT_EQ(answer.body.at("stopRequested"), true) << answer.body.dump();
  // The stop is handed to the background settlement, live, and the run is
  // the Discard's: a repeat while it settles answers the run as it stands.
  EXPECT_EQ(
      world.file->rows("SELECT COALESCE(error,'live') FROM interaction_stop_requests WHERE interaction_id=" + id(run)),
      Rows{"live"});
  const Answer repeated = world.post(world.run_path(run, "discard"));
  ASSERT_EQ(repeated.status, 200U) << repeated.body.dump();
  EXPECT_EQ(repeated.body.at("id"), run);
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_discards WHERE interaction_id=" + id(run)), Rows{"1"});
}

// A run the graph still holds when the app server was killed: its Discard
// stops the graph's completion under the run's own key and the user's
// reason, then the discard's text stands in place of the stop's.
TEST(Discard, APreparedRunIsStoppedOnTheGraphAndEndsDiscarded) {
  // stop_runs sets up a graph on which runs can be stopped, so this test can follow the settlement
  // to its end, where the one above checks only the handover.
  RestartWorld world({.stop_runs = true});
  ASSERT_NE(world.first, 0);
  // The handler holds its own share of the flag, so a harness thread still in its loop can read it
  // after the test body has returned.
  const auto let_go = std::make_shared<std::atomic<bool>>(false);
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [let_go](const vostrek::testing::SeenRequest&) {
    for (int i = 0; i < 6000 && !let_go->load(); ++i) std::this_thread::sleep_for(10ms);
    return vostrek::testing::ScriptedAnswer::json(500, "{}");
  });
  const auto held = world.completes();
  const auto run = world.send(world.thread_id, "and their tests");
  ASSERT_NE(run, 0);
  ASSERT_EQ(world.harness.wait_for(harness_routes::complete, held + 1, 30s).size(), held + 1);
  world.server->restart(SIGKILL);
  let_go->store(true);
  ASSERT_EQ(world.state(run), "interrupted|" + std::string(restart_fixture::interrupted_text));
  const auto node = world.file->rows("SELECT graph_node_id FROM interactions WHERE id=" + id(run)).at(0);

  const Answer answer = world.post(world.run_path(run, "discard"));
  ASSERT_EQ(answer.status, 200U) << answer.body.dump();
  EXPECT_EQ(answer.body.at("completionStatus"), "submitted") << answer.body.dump();
  // The discard's text appears only when the background settlement has finished, so the state is
  // polled for up to 60 seconds.
  ASSERT_TRUE(
      vostrek::testing::eventually([&] { return world.state(run) == "stopped|" + std::string(discarded); }, 60s))
      << world.state(run);
  const vostrek::testing::ScriptedRoute transitions{"POST", "/api/control/interactions/{node}/current/transitions"};
  std::vector<std::string> landed;
  for (const auto& seen : world.graph.forwarder->requests(transitions)) {
    // Only transitions that the graph accepted count. One that got no answer, or a status of 300
    // or more, changed nothing and may have been tried again.
    if (!seen.upstream_status || *seen.upstream_status >= 300) continue;
    const Json body = Json::parse(seen.request.body, nullptr, false);
    // Each accepted transition becomes "path|operation key|reason". For node 7001 and run 2 the
    // expected entry is "/api/control/interactions/7001/current/transitions|product-stop:2|user".
    landed.push_back(seen.request.path + "|" + body.value("operationKey", "") + "|" +
                     (seen.request.body.find("cancelled_by_user") != std::string::npos ? "user" : "other"));
  }
  // Comparing the whole list also proves that exactly one transition landed, so the stop was not
  // applied twice.
  EXPECT_EQ(landed, (std::vector<std::string>{"/api/control/interactions/" + node +
                                              "/current/transitions|product-stop:" + id(run) + "|user"}));
  // Only the call held before the kill was made: neither the restart nor the Discard ran the
  // message again.
  EXPECT_EQ(world.completes(), held + 1);
  // Settled and discarded: a repeat answers it as it stands.
  const Answer repeated = world.post(world.run_path(run, "discard"));
  ASSERT_EQ(repeated.status, 200U) << repeated.body.dump();
  EXPECT_EQ(repeated.body.at("completionStatus"), "stopped");
  EXPECT_EQ(repeated.body.at("completionError"), discarded);
  EXPECT_EQ(world.file->rows("SELECT count(*) FROM run_discards WHERE interaction_id=" + id(run)), Rows{"1"});
}

TEST(Discard, WithoutTheRuntimeAPreparedRunStaysPaused) {
  // Fills the data folder for the server. The database is opened through the product's own store
  // before the rows are inserted, so its tables are already there.
  const auto seed = [](const vostrek::app_server::testing::AppFolder& folder) {
    std::filesystem::create_directories(folder.data());
    auto blocking = std::make_shared<vostrek::async::BlockingPool>(1);
    auto opened = vostrek::app_server::storage::sqlite::SqliteProductStore::open(folder.data() / "product.sqlite3",
                                                                                 {.blocking = blocking});
    ASSERT_TRUE(opened) << opened.error().display();
    auto connection = opened->pool().acquire_sync();
    ASSERT_TRUE(connection);
    // The second interaction is paused and has a graph node, 7001, which makes it a prepared run:
    // it cannot simply be marked stopped, as a run without a node can.
    auto done = connection->execute_script(
        "INSERT INTO threads(id,title,created_at,updated_at) VALUES (1,'t','1000','1000');"
        "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status,graph_node_id) "
        "VALUES (1,1,1,'first','1000','accepted',7000);"
        "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status,completion_error,"
        "graph_node_id) VALUES (2,1,2,'prepared','1000','paused','Paused.',7001);");
    ASSERT_TRUE(done) << done.error().text();
  };
  vostrek::app_server::testing::RunningAppServer server({}, true, std::nullopt, seed);
  const std::vector<std::string> write = {vostrek::app_server::testing::write_cookie};
  // Resume is tried beside Discard because both need the runtime for a prepared run and must
  // refuse with the same answer.
  for (const auto& target :
       {std::string("/api/threads/1/interactions/2/discard"), std::string("/api/threads/1/resume")}) {
    SCOPED_TRACE(target);
    const auto answer = server.request("POST", target, write);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422U) << answer->body;
    EXPECT_EQ(Json::parse(answer->body),
              Json({{"code", "invalid_input"}, {"error", "Pellinorvaste runtime is unavailable"}}));
  }
  // The file is read through a separate connection, so the checks see what was really stored and
  // not just what the server answered.
  auto connection = vostrek::sqlite::Connection::open({.path = server.folder().data() / "product.sqlite3"});
  ASSERT_TRUE(connection);
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT completion_status FROM interactions WHERE id=2"),
            Rows{"paused"});
  // No discard was recorded either, so the run can still be discarded or resumed later.
  EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT count(*) FROM run_discards"), Rows{"0"});
  // A read-only session may not.
  const auto read_only =
      server.request("POST", "/api/threads/1/interactions/2/discard", {vostrek::app_server::testing::read_only_cookie});
  ASSERT_TRUE(read_only);
  // The read-only session gets 403, not the 422 above, so the right to write is checked before the
  // runtime is looked for.
  EXPECT_EQ(read_only->status, 403U) << read_only->body;
}

}  // namespace discard_test
