// Quarantined interactions settled by the reads that show them, through
// both binaries: GET /api/threads/{id}/interactions and GET /api/state
// promote one whose graph completion was accepted, mark a legacy
// invocation's result unresolved, leave one the graph has not accepted
// yet, and two reads at once promote once.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "runs/control/control_world.h"

namespace quarantine_settlement_test {

using namespace vostrek::app_server::control_world;

const std::string pending = "Canonical reconciliation pending: the graph did not answer in time.";

// The interaction of the answer's list with `id`.
Json shown(const Json& list, std::int64_t id) {
  for (const auto& item : list) {
    if (item.value("id", std::int64_t{0}) == id) return item;
  }
  return nullptr;
}

// An accepted run put back to its quarantine: failed with the pending
// text, its attempt open, no output stored.
void quarantine(ControlWorld& world, std::int64_t id) {
  world.exec("UPDATE interactions SET completion_status='failed',completion_error='" + pending +
             "',completion_output_json=NULL WHERE id=" + std::to_string(id) +
             "; UPDATE interaction_attempts SET outcome='running',finished_at=NULL,effect_boundary='unknown' "
             "WHERE interaction_id=" +
             std::to_string(id));
}

Json interactions_of(ControlWorld& world, std::int64_t thread) {
  const auto answer = world.get("/api/threads/" + std::to_string(thread) + "/interactions");
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  if (!answer || answer->status != 200) return Json::array();
  return Json::parse(answer->body).at("interactions");
}

TEST(QuarantineSettlement, AReadPromotesOneTheGraphAcceptedAndLeavesOneItHasNot) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto promoted = world.world.first_message(thread);
  const auto node = world.node_of(promoted);
  const auto holder = world.accepted_thread("quarantined rows");
  const auto invoking = world.accepted_thread("an invoking conversation");
  const auto source = world.world.first_message(invoking);
  // Two runs the graph holds without an output yet, quarantined: one to
  // leave, one a legacy invocation's result the graph never recorded as an
  // invocation.
  const auto left = world.running_message(holder, "left for later");
  const auto legacy = world.running_message(invoking, "a legacy result");
  for (const auto id : {left, legacy}) {
    world.exec("UPDATE interactions SET completion_status='failed',completion_error='" + pending +
               "' WHERE id=" + std::to_string(id));
  }
  world.exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
      std::to_string(source) + ",9," + std::to_string(legacy) + ",'1000',0,1,0,'legacy')");

  quarantine(world, promoted);
  const Json listed = interactions_of(world, thread);
  EXPECT_EQ(shown(listed, promoted).value("completionStatus", ""), "accepted") << shown(listed, promoted);
  EXPECT_EQ(world.status_row(promoted), "accepted|-");
  EXPECT_EQ(
      Json::parse(
          world.rows("SELECT completion_output_json FROM interactions WHERE id=" + std::to_string(promoted)).at(0)),
      world.world.agent().graph_output(node));
  EXPECT_EQ(world.rows("SELECT outcome||'|'||effect_boundary FROM interaction_attempts WHERE interaction_id=" +
                       std::to_string(promoted)),
            Rows{"accepted|graph_write"});

  // Through the state of the thread that holds the one left.
  const auto state = world.get("/api/state?threadId=" + std::to_string(holder));
  ASSERT_TRUE(state && state->status == 200) << (state ? state->body : "no answer");
  const Json interactions = Json::parse(state->body).at("interactions");
  EXPECT_EQ(shown(interactions, left).value("completionError", ""), pending);
  EXPECT_EQ(world.status_row(left), "failed|" + pending);
  const std::string legacy_text =
      "Legacy action invocation ended without canonical graph acceptance. Its action remains unresolved.";
  const Json invoked = interactions_of(world, invoking);
  EXPECT_EQ(shown(invoked, legacy).value("completionError", ""), legacy_text);
  EXPECT_EQ(world.status_row(legacy), "failed|" + legacy_text);
  // No longer quarantined: the next read leaves it as it is.
  interactions_of(world, invoking);
  interactions_of(world, holder);
  EXPECT_EQ(world.status_row(legacy), "failed|" + legacy_text);
  EXPECT_EQ(world.status_row(left), "failed|" + pending);
}

TEST(QuarantineSettlement, TwoReadsAtOnceShowOnePromotion) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto id = world.world.first_message(thread);
  quarantine(world, id);
  auto first = std::async(std::launch::async, [&] { return interactions_of(world, thread); });
  auto second = std::async(std::launch::async, [&] {
    const auto answer = world.get("/api/state?threadId=" + std::to_string(thread));
    return answer && answer->status == 200 ? Json::parse(answer->body).at("interactions") : Json::array();
  });
  EXPECT_EQ(shown(first.get(), id).value("completionStatus", ""), "accepted");
  EXPECT_EQ(shown(second.get(), id).value("completionStatus", ""), "accepted");
  EXPECT_EQ(world.status_row(id), "accepted|-");
  EXPECT_EQ(world.rows("SELECT outcome FROM interaction_attempts WHERE interaction_id=" + std::to_string(id)),
            Rows{"accepted"});
}

}  // namespace quarantine_settlement_test
