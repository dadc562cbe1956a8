// A message sent through the run road's send and carried to its end: the
// real graph server, the scripted harness whose agent authors and submits
// its answer, and the executor, all over a fresh product file.
#include "app_server/runs/message_send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/api/run_start.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/run_capacity.h"
#include "fixtures/run_fixture.h"

namespace message_send_run_test {

namespace runs = vostrek::app_server::runs;
namespace product = vostrek::app_server::product;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::harness_answers::output;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;

class SendRun : public vostrek::app_server::run_fixture::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    // The thread's first message, which every thread read expects.
    interaction(thread_id, 0, "accepted");
  }
  runs::RunStart send_start() {
    runs::RunStart start;
    start.road = road;
    start.capacity = std::make_shared<const runs::RunCapacity>(capacity);
    start.execution = std::make_shared<const runs::InteractionExecutionService>(execution());
    start.answer = &vostrek::app_server::api::run_error_answer;
    return start;
  }
  // The agent answers; the harness answers the graph server's output.
  void agent_answers() {
    harness.on_held(harness_routes::complete, [this](const SeenRequest& seen) {
      auto agent = handed(seen);
      if (!agent || !author_answer(*agent) || !submit(*agent)) return ScriptedAnswer::json(500, "{}");
      return output(graph_output(agent->node).dump());
    });
  }
  // Runs the work the send left behind until the message is `status`.
  bool settled(std::int64_t id, std::string_view status) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    io.restart();
    while (std::chrono::steady_clock::now() < until) {
      if (row(id).starts_with(std::string(status) + "|")) return true;
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(SendRun, WithoutAModelSelectionTheRunIsNeitherAdmittedNorGivenAnAttempt) {
  agent_answers();
  runs::MessageSend request;
  request.text = "draw the modules";
  auto sent = await(runs::send_message(send_start(), {}, thread_id, std::move(request)));
  ASSERT_TRUE(sent) << sent.error().display();
  const auto id = sent->id.value;
  ASSERT_TRUE(settled(id, "accepted")) << row(id);
  EXPECT_TRUE(attempts(id).empty());
  EXPECT_TRUE(harness.requests(harness_routes::admit).empty());
  EXPECT_EQ(harness.requests(harness_routes::complete).size(), 1U);
}

}  // namespace message_send_run_test
