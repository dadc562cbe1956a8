// Both real binaries, the app server killed with SIGKILL while the harness
// stand-in holds its runs, then started again on the same folder and the
// same graph server: each run ends as far as its graph got, no graph node
// is made twice, and a further start changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/run_fixture.h"
#include "testing/eventually.h"

namespace restart_recovery_process_test {

using namespace std::chrono_literals;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::RunServer;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
using Rows = std::vector<std::string>;
namespace harness_routes = vostrek::testing::harness_routes;

const std::string resume = "Vostrek restarted while this run was in progress. Resume runs it again.";

TEST(RestartRecoveryProcess, RunsCutOffBySigkillEndAsTheirGraphLeftThem) {
  RunServer world;
  ASSERT_TRUE(world.server && world.selection);
  std::atomic<bool> holding = false;
  std::atomic<std::int64_t> answering_thread = 0;
  // This test's scripts in place of the world's own.
  world.harness.reset(harness_routes::complete);
  world.harness.on_held(harness_routes::complete, [&](const SeenRequest& seen) {
    if (!holding) return world.agent().answered(seen);
    // The graph takes this one's answer; the harness never says so.
    if (seen.path.starts_with("/sessions/" + std::to_string(answering_thread.load()) + "/")) {
      auto agent = vostrek::app_server::run_fixture::GraphAgent::handed(seen);
      if (agent) {
        world.agent().author_answer(*agent);
        world.agent().submit(*agent);
      }
    }
    return ScriptedAnswer::hung();
  });

  const auto project = world.project();
  ASSERT_NE(project, 0);
  const auto first_thread = world.thread(project, "first");
  const auto second_thread = world.thread(project, "second");
  ASSERT_TRUE(world.settled(world.first_message(first_thread), "accepted"));
  ASSERT_TRUE(world.settled(world.first_message(second_thread), "accepted"));
  holding = true;
  answering_thread = second_thread;

  const auto running = world.send(first_thread, "held while running");
  ASSERT_NE(running, 0);
  ASSERT_EQ(world.harness.wait_for(harness_routes::complete, 3, 30s).size(), 3U);
  ASSERT_TRUE(world.settled(running, "running"));

  const auto answered = world.send(second_thread, "answered on the graph");
  ASSERT_NE(answered, 0);
  const auto completes = world.harness.wait_for(harness_routes::complete, 4, 30s);
  ASSERT_EQ(completes.size(), 4U);
  const auto node = Json::parse(completes[3].body).at("graph").at("nodeId").get<std::int64_t>();
  ASSERT_TRUE(vostrek::testing::eventually([&] { return !world.agent().graph_output(node).is_null(); }, 30s));
  ASSERT_TRUE(world.settled(answered, "running"));

  const std::string nodes = "SELECT graph_node_id FROM interactions WHERE id IN (" + std::to_string(running) + "," +
                            std::to_string(answered) + ") ORDER BY id";
  const Rows bound_nodes = world.file->rows(nodes);
  world.server->restart(SIGKILL);
  ASSERT_NE(world.server->port(), 0);
  world.file.emplace(world.server->folder().data());

  const std::string state =
      "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions WHERE id IN (" +
      std::to_string(running) + "," + std::to_string(answered) + ") ORDER BY id";
  const std::string attempts =
      "SELECT interaction_id||'|'||outcome||'|'||COALESCE(failure_category,'-')||'|'||effect_boundary FROM "
      "interaction_attempts WHERE interaction_id IN (" +
      std::to_string(running) + "," + std::to_string(answered) + ") ORDER BY interaction_id";
  const Rows settled = world.file->rows(state);
  EXPECT_EQ(settled, (Rows{"interrupted|" + resume, "accepted|-"}));
  EXPECT_EQ(world.file->rows(attempts), (Rows{std::to_string(running) + "|execution_failed|application_restart|unknown",
                                              std::to_string(answered) + "|accepted|-|graph_write"}));
  EXPECT_EQ(Json::parse(
                world.file->rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(answered))
                    .at(0)),
            world.agent().graph_output(node));
  EXPECT_EQ(world.file->rows(nodes), bound_nodes);

  // A second start finds nothing more to move.
  const Rows recorded_attempts = world.file->rows(attempts);
  world.server->restart(SIGKILL);
  ASSERT_NE(world.server->port(), 0);
  world.file.emplace(world.server->folder().data());
  EXPECT_EQ(world.file->rows(state), settled);
  EXPECT_EQ(world.file->rows(attempts), recorded_attempts);
  EXPECT_EQ(world.file->rows(nodes), bound_nodes);
}

}  // namespace restart_recovery_process_test
