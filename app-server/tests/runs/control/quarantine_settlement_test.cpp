// Quarantined interactions settled by the reads that show them, through
// both binaries: GET /api/threads/{id}/interactions and GET /api/state
// promote one whose graph completion was accepted, mark a legacy
// invocation's result unresolved, leave one the graph has not accepted
// yet, give a message's unaccepted answers back to its draft, and two
// reads at once promote once. The destination of an invoke action settles
// the quarantined interaction it leads to before it answers.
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

// A message whose answers went with it to the graph, held there with no
// output when its run was quarantined: the read sends it back from the
// quarantine with the restore text and its answers are in the thread's
// draft again. The schema never leaves a message whose answers came back
// unsent, so it shows "failed" with that text, no longer quarantined.
TEST(QuarantineSettlement, AMessageWhoseAnswersTheGraphNeverAcceptedGivesThemBack) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto thread = world.accepted_thread();
  const auto presenting = world.node_of(world.world.first_message(thread));
  const std::string t = std::to_string(thread);
  world.hold->store(true);
  const auto before = world.world.harness.requests(harness_routes::complete).size();
  const auto sent = world.world.write(
      "POST", "/api/threads/" + t + "/interactions",
      {{"text", "with my answers"}, {"inputId", "answers-1"}, {"modelSelection", world.world.selection_json()}});
  ASSERT_TRUE(sent && sent->status == 201) << (sent ? sent->body : "no answer");
  const auto id = Json::parse(sent->body).at("id").get<std::int64_t>();
  const std::string i = std::to_string(id);
  ASSERT_EQ(world.world.harness.wait_for(harness_routes::complete, before + 1, 30s).size(), before + 1);
  ASSERT_TRUE(world.world.settled(id, "running")) << world.status_row(id);
  // The answer it carried, as a send with a committed input records it,
  // then its quarantine.
  world.exec("INSERT OR IGNORE INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" + t + ",1,'1000')");
  world.exec(
      "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
      "semantic_digest,state,created_at) VALUES (" +
      i + "," + t + ",1,'authority','semantic','running','1000')");
  world.exec(
      "INSERT INTO interaction_submitted_input_attachments(interaction_id,presenting_interaction_node_id,"
      "presenting_layer_id,action_id,source_node_id,action_json,value_json,committed_at) VALUES (" +
      i + "," + std::to_string(presenting) +
      R"(,5,6,7,'{"control":"text","prompt":"Why?"}','{"text":"because"}','1000'))");
  world.exec("UPDATE interactions SET completion_status='failed',completion_error='" + pending + "' WHERE id=" + i);
  const auto revision = world.rows("SELECT revision FROM action_input_drafts WHERE thread_id=" + t).at(0);

  const std::string restored =
      "Submitted interaction input was interrupted before graph acceptance. The input draft was restored; send it "
      "again to create a new attempt.";
  const Json listed = interactions_of(world, thread);
  EXPECT_EQ(shown(listed, id).value("completionError", ""), restored) << shown(listed, id);
  EXPECT_EQ(world.status_row(id), "failed|" + restored);
  EXPECT_EQ(world.rows("SELECT outcome||'|'||failure_category||'|'||effect_boundary FROM interaction_attempts "
                       "WHERE interaction_id=" +
                       i),
            Rows{"execution_failed|application_restart|unknown"});
  EXPECT_EQ(world.rows("SELECT state FROM interaction_submitted_input_attempts WHERE interaction_id=" + i),
            Rows{"failed"});
  EXPECT_EQ(world.rows("SELECT presenting_interaction_node_id||'|'||action_id||'|'||value_json FROM "
                       "action_input_attachments WHERE thread_id=" +
                       t),
            Rows{std::to_string(presenting) + R"(|6|{"text":"because"})"});
  EXPECT_EQ(world.rows("SELECT revision FROM action_input_drafts WHERE thread_id=" + t),
            Rows{std::to_string(std::stoll(revision) + 1)});
  // Settled: the next read leaves it as it is.
  interactions_of(world, thread);
  EXPECT_EQ(world.status_row(id), "failed|" + restored);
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

// An invoke action of an accepted message, as the graph server answers it,
// leading to a quarantined interaction of another thread: the destination
// read settles it first. One the graph accepted is promoted and answered;
// one the graph holds no output for stays quarantined and its reason is
// the answer.
TEST(QuarantineSettlement, AnActionsDestinationSettlesTheInteractionItLeadsTo) {
  ControlWorld world;
  ASSERT_TRUE(world.ready());
  const auto source_thread = world.accepted_thread();
  const auto source = world.world.first_message(source_thread);
  const auto promoted_thread = world.accepted_thread("an invoked conversation");
  const auto promoted = world.world.first_message(promoted_thread);
  const auto held_thread = world.accepted_thread("a held conversation");
  const auto held = world.running_message(held_thread, "held without output");
  quarantine(world, promoted);
  world.exec("UPDATE interactions SET completion_status='failed',completion_error='" + pending +
             "' WHERE id=" + std::to_string(held));
  const vostrek::testing::ScriptedRoute action_read{"GET", "/api/control/interactions/{id}/actions/{action}"};
  const vostrek::testing::ScriptedRoute owner_read{"GET", "/api/control/interactions/{id}/layers/{layer}/owner"};
  constexpr std::int64_t action = 4242;
  struct Case {
    std::string name;
    std::int64_t destination;
    std::int64_t thread;
    int status;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"accepted on the graph", promoted, promoted_thread, 200, "accepted|-"},
      {"no output on the graph", held, held_thread, 500, "failed|" + pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = world.node_of(c.destination);
    const Json output = world.world.agent().graph_output(world.node_of(promoted));
    const std::int64_t target = output.at("rootLayer").at("layer").at("id").get<std::int64_t>();
    const Json resolved = {{"action",
                            {{"sourceNodeId", world.node_of(source)},
                             {"id", action},
                             {"kind", "invoke"},
                             {"targetLayerId", target},
                             {"state", "accepted"}}}};
    world.world.graph.forwarder->on(action_read, ScriptedAnswer::json(200, resolved.dump()), 1);
    world.world.graph.forwarder->on(
        owner_read, ScriptedAnswer::json(200, Json({{"layerId", target}, {"ownerInteractionNodeId", node}}).dump()), 1);
    const auto answer = world.get("/api/threads/" + std::to_string(source_thread) + "/interactions/" +
                                  std::to_string(source) + "/actions/" + std::to_string(action) + "/destination");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    const Json body = Json::parse(answer->body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(body, Json({{"actionId", action},
                            {"actionKind", "invoke"},
                            {"targetLayerId", target},
                            {"threadId", c.thread},
                            {"interactionId", c.destination},
                            {"rootLayerId", target}}));
    } else {
      EXPECT_EQ(body, Json({{"error", "runtime protocol error: canonical completion is not accepted yet"}}));
    }
    EXPECT_EQ(world.status_row(c.destination), c.after);
  }
  EXPECT_EQ(world.rows("SELECT outcome||'|'||effect_boundary FROM interaction_attempts WHERE interaction_id=" +
                       std::to_string(promoted)),
            Rows{"accepted|graph_write"});
}

}  // namespace quarantine_settlement_test
