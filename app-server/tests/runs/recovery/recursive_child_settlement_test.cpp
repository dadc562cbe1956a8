// One interrupted agent's child settled from the graph: its node found from
// the durable call the graph recorded or by the idempotent lookup, its
// failure in both stores, and its end when its reconciliation failed for
// good, over a real product.sqlite3 and the real graph server.
#include "app_server/runs/recovery/recursive_child_settlement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/runs/recovery/recovery_road.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/store.h"
#include "runs/recovery/recovery_fixture.h"
#include "runtime/graph/control_conversation.h"
#include "storage/sqlite/product_rows.h"
#include "testing/failure_forwarder.h"

namespace recursive_child_settlement_test {

namespace recovery = vostrek::app_server::runs::recovery;
namespace conversation = vostrek::app_server::runtime_control_conversation;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::recovery_fixture::Json;
using vostrek::app_server::recovery_fixture::lines_of;
using vostrek::app_server::recovery_fixture::RecoveryTest;
using vostrek::app_server::recovery_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;

// "{id}" stands for the interaction's id in the path, so one route collects the transitions of
// whichever graph completion a test works on.
const ScriptedRoute transitions_route{"POST", "/api/control/interactions/{id}/current/transitions"};
// The lookup of a child's node uses this same POST as creation does. The two differ in the body,
// where a lookup names the invocation and sets mintCapability to false.
const ScriptedRoute creation_route{"POST", "/api/control/interactions"};
const ScriptedRoute revocation_route{"DELETE", "/api/control/capabilities"};

// The graph's conversation with a durable child prepared for the runner's
// invoke action, and the product's rows of that child.
class DurableChildTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The base sets up the database first, and its fatal assertions return only from its own SetUp,
  // hence the check before going on. The client is pointed at the forwarder, so its requests can
  // be rewritten and counted, while calls on graph.server go straight to the graph server and are
  // never counted.
  void SetUp() override {
    ProductRowsTest::SetUp();
    if (HasFatalFailure()) return;
    // The rows and routes below use the ids of the runner, its invoke action and the child, so
    // nothing may go on unless authoring succeeded.
    ASSERT_TRUE(graph.author()) << graph.failure;
    forwarder = std::make_unique<vostrek::testing::FailureForwarder>(graph.server.port());
    client = conversation::client_on(forwarder->port());
    thread_id = thread("durable", "harness_configuration_name", "'codex-main'");
    // The source row carries the runner's graph node. That is how a lookup can get from
    // source_interaction_id to the sourceInteractionNodeId it sends.
    source_id = interaction(thread_id, 1, "accepted", "graph_node_id", std::to_string(graph.runner));
  }

  // The child with `text`, its invocation prepared under `key` (none: not
  // prepared).
  std::int64_t child(const std::string& text, std::optional<std::string> key = "k") {
    // No graph node is passed for the child's own row, so the node has to be found through the
    // invocation. The first child gets sequence 2, because the source took 1.
    const auto id = interaction(thread_id, ++sequence, "running");
    auto named = connection->execute("UPDATE interactions SET text=?1 WHERE id=?2", text, id);
    EXPECT_TRUE(named) << named.error().text();
    // One child of the runner's action at a time: the last one's row goes.
    auto cleared = connection->execute("DELETE FROM action_invocations WHERE source_interaction_id=?1", source_id);
    EXPECT_TRUE(cleared) << cleared.error().text();
    // The key and the prepared node go together. With a key the row names graph.child, and its
    // recorded call is compared; without one it holds 'legacy' and NULL, which leads to the lookup
    // by source and action.
    auto invoked = connection->execute(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key,prepared_graph_node_id)"
        " VALUES (?1,?2,?3,'1000',1,1,1,?4,?5)",
        source_id, graph.invoke, id, key.value_or("legacy"),
        key ? std::optional<std::int64_t>(graph.child) : std::nullopt);
    EXPECT_TRUE(invoked) << invoked.error().text();
    return id;
  }

  conversation::Conversation graph;
  // Created in SetUp from the server's port. Being declared after graph, it is destroyed before
  // the server it forwards to.
  std::unique_ptr<vostrek::testing::FailureForwarder> forwarder;
  vostrek::app_server::runtime::RuntimeClient client;
  std::int64_t thread_id = 0;
  std::int64_t source_id = 0;
  std::int64_t sequence = 1;
};

TEST_F(DurableChildTest, ThePreparedNodeIsAnsweredOnlyWhenTheGraphRecordedTheSameCall) {
  // Names the one prepared node, so a rewrite touches no other interaction's metadata.
  const ScriptedRoute metadata_route{"GET", "/api/control/interactions/" + std::to_string(graph.child)};
  struct Case {
    const char* name;
    std::string text;  // the child's
    // Key of the product's invocation row. The graph recorded the call under "k", so any other
    // value is a mismatch.
    std::string key;
    // Applied to the graph's metadata answer, when given.
    std::function<void(Json&)> change;
    std::optional<std::string> error;  // {} the child; none: the node is answered
    // Every case in the table keeps true, since a mismatch will not go away by asking again. The
    // passing failure is tested after the loop.
    bool permanent = true;
  };
  // Returns a reference into the answer, so a case can overwrite the instruction in place. at()
  // throws if the graph's answer has no durable call to edit.
  const auto instruction = [](Json& metadata) -> Json& {
    return metadata.at("durableInvocation").at("actionSnapshot")["instruction"];
  };
  // Surrounding white space is ignored on the graph's side only: "  Run the report\n" from the
  // graph matches the child's "Run the report", but a child's " Run the report" does not match the
  // graph's "Run the report".
  const std::vector<Case> cases = {
      {"the same call", "Run the report", "k", nullptr, std::nullopt},
      {"white space around the instruction", "Run the report", "k",
       [&](Json& m) { instruction(m) = "  Run the report\n"; }, std::nullopt},
      {"white space around the child's text", " Run the report", "k", nullptr, "durable child {} graph call mismatch"},
      {"another key", "Run the report", "other", nullptr, "durable child {} graph call mismatch"},
      {"an instruction that is no text", "Run the report", "k", [&](Json& m) { instruction(m) = 7; },
       "durable child {} graph call mismatch"},
      {"no durable call", "Run the report", "k", [](Json& m) { m.erase("durableInvocation"); },
       "durable child {} has no graph call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = child(c.text, c.key);
    if (c.change) {
      // The real answer is fetched first and then edited, so everything except the changed field
      // is what the graph server sent. The handler holds c by reference and is removed before the
      // next case.
      forwarder->rewrite(metadata_route, [&c](const SeenRequest&, ScriptedAnswer upstream) {
        Json body = Json::parse(upstream.body);
        c.change(body);
        upstream.body = body.dump();
        return upstream;
      });
    }
    const auto located = run(recovery::locate_agent_child_node(*store, client, InteractionId{id}));
    // Without this the next case would still get the edited answer, and a case with no change of
    // its own would be judged on it.
    forwarder->reset(metadata_route);
    if (!c.error) {
      ASSERT_TRUE(located) << located.error().to_string();
      EXPECT_EQ(*located, std::optional<std::int64_t>(graph.child));
      continue;
    }
    ASSERT_FALSE(located);
    std::string error = *c.error;
    // Puts the row's id in the message: for child 7, "durable child {} graph call mismatch"
    // becomes "durable child 7 graph call mismatch". Each error text must contain "{}", or
    // replace() throws.
    error.replace(error.find("{}"), 2, std::to_string(id));
    EXPECT_EQ(located.error().to_string(), error);
    EXPECT_EQ(located.error().permanent(), c.permanent);
  }

  // A graph server that cannot answer now is worth another try.
  forwarder->on(metadata_route, ScriptedAnswer::json(503, "{}"));
  // Text and key both match the graph's call, so the 503 is the only thing left that can fail this
  // lookup.
  const auto id = child("Run the report");
  const auto busy = run(recovery::locate_agent_child_node(*store, client, InteractionId{id}));
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().permanent());
  // A child that is gone has no node to find.
  const auto gone = run(recovery::locate_agent_child_node(*store, client, InteractionId{id + 100}));
  // Success with an empty optional, not an error. The 503 is still scripted here, so this result
  // cannot come from a successful read of the node's metadata.
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(*gone, std::nullopt);
}

// A lookup asks for no token. If one comes back anyway, it must be revoked before the error is
// returned, or it would stay usable with nobody holding it.
TEST_F(DurableChildTest, ALookupAnsweredWithAGraphTokenRevokesItAndFailsForGood) {
  // A token the graph server really minted, handed out by the lookup's
  // answer.
  const auto minted =
      graph.server.control("POST", "/api/control/interactions", Json{{"threadId", 71}, {"text", "Minted"}}.dump());
  ASSERT_TRUE(minted && minted->status == 200);
  const Json created = Json::parse(minted->body);
  const auto token = created.at("graphToken").get<std::string>();
  ASSERT_FALSE(token.empty());
  // Scripted for one request only. The minting above went directly to the graph server, so it
  // neither used up this answer nor counts among the lookups below.
  forwarder->on(
      creation_route,
      ScriptedAnswer::json(
          200, Json{{"node", created.at("node")}, {"graphToken", token}, {"contextActions", Json::array()}}.dump()),
      1);

  // Without a prepared node there is no recorded call to compare, so the node is asked for through
  // the creation route.
  const auto id = child("Run the report", std::nullopt);
  const auto located = run(recovery::locate_agent_child_node(*store, client, InteractionId{id}));
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().to_string(),
            "runtime protocol error: graph server minted a capability for an interaction lookup");
  EXPECT_TRUE(located.error().permanent());

  const auto lookups = forwarder->requests(creation_route);
  ASSERT_EQ(lookups.size(), 1u);
  // The source is named by its graph node and not by its product row id, while threadId is the
  // product's. Comparing the whole body also catches an extra field; key order does not matter.
  EXPECT_EQ(Json::parse(lookups[0].request.body),
            (Json{{"invocation", {{"sourceInteractionNodeId", graph.runner}, {"sourceActionId", graph.invoke}}},
                  {"mintCapability", false},
                  {"projectId", nullptr},
                  {"text", "Run the report"},
                  {"threadId", thread_id}}));
  const auto revoked = forwarder->requests(revocation_route);
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(Json::parse(revoked[0].request.body), (Json{{"graphToken", token}}));
  // Asked of the graph server itself: the 401 shows that the revocation took effect there and was
  // not merely sent.
  const auto refused = graph.server.call("GET", "/api/graph/input", token);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(RecoveryTest, AnInterruptedChildIsFailedOnTheGraphFirstAndThenInTheProduct) {
  const auto node = graph_interaction();
  // The row starts without a graph node. The node handed to the call below has to end up in it, as
  // the graph_node_id check shows.
  const auto id = child("running", std::nullopt);
  // 'reserved' is a phase before launch, so this execution may be settled here, unlike the
  // 'attached' one further down.
  exec(
      "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
      "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,created_at,updated_at)"
      " VALUES (" +
      std::to_string(id) + "," + std::to_string(node) +
      ",'codex-main','sha256:harness','sha256:model','sha256:origin','reserved','1000','1000')");

  const auto failed = run(recovery::fail_interrupted_recursive_child(*store, graph.client, InteractionId{id}, node));
  ASSERT_TRUE(failed) << failed.error().to_string();
  EXPECT_EQ(lifecycle(node), "failed");
  const auto landed = graph.forwarder.requests(transitions_route);
  // One transition only, keyed by the product's child id and not by the node: child 2 gives
  // "interrupted-recursive-child:2".
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(Json::parse(landed[0].request.body).at("operationKey"),
            "interrupted-recursive-child:" + std::to_string(id));
  // Status, output and error, joined by "|", with an SQL null shown as NULL.
  EXPECT_EQ(child_row(id), "failed|NULL|application_restart");
  EXPECT_EQ(vostrek::testing::rows(*connection,
                                   "SELECT graph_node_id||'|'||harness_configuration_name FROM interactions"
                                   " WHERE id=" +
                                       std::to_string(id)),
            std::vector<std::string>{std::to_string(node) + "|codex-main"});
  EXPECT_EQ(execution_row(id), "settled|NULL|application_restart");

  // A child whose execution launched is the restart pass's: the graph
  // completion is failed, the child is not.
  const auto launched_node = graph_interaction();
  const auto launched = child("running", launched_node);
  execution(launched, launched_node, "attached");
  const auto refused =
      run(recovery::fail_interrupted_recursive_child(*store, graph.client, InteractionId{launched}, launched_node));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "interrupted recursive child " + std::to_string(launched) + " could not be failed");
  EXPECT_TRUE(refused.error().permanent());
  // The refusal leaves the product row exactly as it was, with neither an output nor an error
  // written.
  EXPECT_EQ(child_row(launched), "running|NULL|NULL");
}

TEST_F(RecoveryTest, AChildWithoutItsInvocationOnTheGraphIsQuarantinedWithTheCause) {
  // A plain graph interaction: its metadata names no invocation.
  const auto node = graph_interaction();
  const auto id = child("running", node);
  // The cause's text comes back twice below, in the line on standard error and in the child's
  // completion_error.
  const recovery::StartupReconciliationError cause(true, std::string("canonical output node mismatch"));

  ::testing::internal::CaptureStderr();
  const auto ended = run(recovery::try_end_agent_child(*store, graph.client, cause, InteractionId{id}));
  // Taken before the first assertion, because an ASSERT that returned early would leave the
  // capture open for the next test.
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  // Quarantine counts as an end: the call succeeds although the child's reconciliation did not.
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(lines, std::vector<std::string>{"quarantining interrupted recursive child " + std::to_string(id) +
                                            " after reconciliation failure: canonical output node mismatch"});
  EXPECT_EQ(child_row(id), "failed|NULL|Canonical reconciliation pending: canonical output node mismatch");
  // Only the product row is failed. The graph completion stays active, unlike in the test above,
  // where both stores end as failed.
  EXPECT_EQ(lifecycle(node), "active");
  // A child that is gone is ended already.
  EXPECT_TRUE(run(recovery::try_end_agent_child(*store, graph.client, cause, InteractionId{id + 100})));
}

}  // namespace recursive_child_settlement_test
