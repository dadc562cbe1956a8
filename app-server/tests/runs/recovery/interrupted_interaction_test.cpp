// One interrupted interaction settled against the real graph server (behind
// the forwarder) from rows a stopped process left in product.sqlite3: each
// case writes its rows and graph state, then shows the answer, the row it
// leaves and what the graph holds afterwards.
#include "app_server/runs/recovery/interrupted_interaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "fixtures/run_fixture.h"
#include "graph/model/context.h"

namespace interrupted_interaction_test {

namespace recovery = vostrek::app_server::runs::recovery;
namespace runtime = vostrek::app_server::runtime;
using vostrek::app_server::run_fixture::Json;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

const ScriptedRoute output_route{"GET", "/api/control/interactions/{node}/output"};
const ScriptedRoute revoke_route{"DELETE", "/api/control/capabilities"};
// Compared word for word as the part after the bar in "interrupted|...", so a change to the
// product's wording has to be made here too.
const std::string resume = "Vostrek restarted while this run was in progress. Resume runs it again.";
// The order has to match the value list in bound(): node id, configuration name, its digest,
// execution digest, receipt.
const std::string bound_columns =
    "graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
    "effective_permission_receipt_json";

// The helpers share `node`, which holds the node of the latest bound() call, so a test calls
// bound() before graph_answers(), graph_ends() or lifecycle(). Row ids come from the product
// database and are passed as arguments instead.
class InterruptedInteractionTest : public vostrek::app_server::run_fixture::RunTest {
 protected:
  // The graph takes stops and fails of its completions.
  InterruptedInteractionTest() : RunTest(vostrek::app_server::run_fixture::root_current_graph) {}
  bool root_current_write() const override { return true; }

  void SetUp() override {
    RunTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone; without this check the
    // next line would go on with a fixture that is only half set up.
    if (HasFatalFailure()) return;
    // With schema_read on, recovery can ask the graph for a completion's current state, which is
    // how a stopped or failed graph settles an unidentified row. A test that wants the other path
    // turns it off again after SetUp.
    graph.client.temporal_features.schema_read = true;
  }

  // A message in `status` bound to a fresh graph interaction node; its id.
  std::int64_t bound(std::string_view status, std::int64_t sequence = 1) {
    // Replaces the node of an earlier call, so from here on the helpers act on this message and
    // can no longer reach the one before it.
    node = graph.create_plain("message " + std::to_string(sequence));
    return interaction(thread_id, sequence, status, bound_columns,
                       std::to_string(node) + ",'codex-main','sha256:cfg','sha256:execution','{}'");
  }

  // The node's answer authored and submitted with a minted token: its graph
  // completion succeeds with an output.
  void graph_answers() {
    auto minting = runtime::mint_capability(graph.client, vostrek::graph::NodeId::unchecked(node));
    auto minted = await(std::move(minting));
    // A fatal failure leaves this helper but not the test that called it, so the test runs on with
    // a graph that is not in the state it wanted.
    ASSERT_TRUE(minted) << minted.error().to_string();
    const Handed agent{minted->graph_token, node};
    ASSERT_TRUE(author_answer(agent));
    ASSERT_TRUE(submit(agent));
  }
  // `reason` reaches the failing branch alone; with `stopped` true it is ignored. A failure's
  // reason comes back in the row's error, so "transport" ends up as "failed (transport)".
  void graph_ends(bool stopped, std::string reason = "transport") {
    const auto at = vostrek::graph::NodeId::unchecked(node);
    auto ending = stopped ? runtime::stop_graph_completion(graph.client, at, "test-stop")
                          : runtime::fail_graph_completion(graph.client, at, "test-fail", std::move(reason));
    auto ended = await(std::move(ending));
    ASSERT_TRUE(ended) << ended.error().to_string();
  }
  // Asked of the graph and not of the row, so a case can show the two apart, such as a completion
  // that is "succeeded" while its row is still "running". A null reply becomes "none", because
  // at() on a JSON null throws.
  std::string lifecycle() {
    const Json current =
        graph.control("GET", "/api/control/interactions/" + std::to_string(node) + "/current", nullptr);
    return current.is_null() ? "none" : current.at("lifecycle").get<std::string>();
  }

  // "ok", or "permanent: <text>" / "transient: <text>".
  std::string reconcile(std::int64_t id) {
    // The operation borrows the record until it ends.
    const auto read = record(id);
    auto settling = recovery::reconcile_interrupted_interaction(*store, graph.client, *catalog, read);
    auto settled = await(std::move(settling));
    if (settled) return "ok";
    // The prefix puts the permanent flag into the string, so a single comparison checks both the
    // kind of failure and its message.
    return std::string(settled.error().permanent() ? "permanent: " : "transient: ") + settled.error().to_string();
  }

  // A source message on the graph with an invocation whose result is `id`.
  void invocation_of(std::int64_t id, bool leased) {
    // The source's sequence is 100 plus the result's id, so result 12 gets a source at 112, clear
    // of the small sequences the messages themselves use.
    const auto source_node = graph.create_plain("source");
    const auto source = interaction(thread_id, 100 + id, "accepted", "graph_node_id,completion_output_json",
                                    std::to_string(source_node) + ",'{}'");
    // The result's id doubles as the action id, which gives results of different cases different
    // actions. The lease flag is the one value a caller chooses, and it decides between a
    // provenance error and leaving the row alone.
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
        std::to_string(source) + "," + std::to_string(id) + "," + std::to_string(id) + ",'1000'," +
        (leased ? "1" : "0") + ",1,0,'legacy')");
  }

  // The identity and digest of a message sent without contexts.
  void identity(std::int64_t id) {
    // The text is read back from the row, so the row has to be inserted before its identity; the
    // digest then agrees with what is stored.
    const auto text =
        vostrek::testing::rows(*connection, "SELECT text FROM interactions WHERE id=" + std::to_string(id));
    const std::string digest = vostrek::graph::interaction_input_digest(text.at(0), {});
    exec("UPDATE interactions SET input_identity='identity-" + std::to_string(id) + "',input_digest='" + digest +
         "' WHERE id=" + std::to_string(id));
  }

  // The 4 is the length of "{id}". The digits put in hold no placeholder, so each pass leaves one
  // fewer and the loop ends; a pattern without one comes back unchanged. For id 7, "interaction
  // {id}" becomes "interaction 7".
  std::string text(std::string pattern, std::int64_t id) const {
    for (auto at = pattern.find("{id}"); at != std::string::npos; at = pattern.find("{id}")) {
      pattern.replace(at, 4, std::to_string(id));
    }
    return pattern;
  }

  std::int64_t node = 0;
};

// Case needs the name for its callback's parameter before the class is defined; a reference makes
// the declaration enough.
class BoundCases;

// Bound messages: what the graph holds decides.
struct Case {
  std::string name;
  std::string status;
  // Runs once the row and its node exist and before the reconciliation. Left empty, it keeps the
  // graph completion active, as bound() made it.
  std::function<void(BoundCases&, std::int64_t id)> given;
  std::string answer;     // "{id}": the message's id
  std::string row;        // "status|error"
  std::string lifecycle;  // the graph completion's afterwards
};

// The using declarations make these members public because the table's callbacks reach them
// through a BoundCases&. A test body is a member of a derived class, and protected access through
// a reference to the base would not compile.
class BoundCases : public InterruptedInteractionTest {
 public:
  using InterruptedInteractionTest::exec;
  using InterruptedInteractionTest::graph;
  using InterruptedInteractionTest::graph_answers;
  using InterruptedInteractionTest::graph_ends;
  using InterruptedInteractionTest::invocation_of;
  using InterruptedInteractionTest::stop_request;
};

// The cases share one database, one thread and one graph, and earlier rows stay in place, so
// expectations look at the case's own row and node and count nothing. The row and the lifecycle
// are checked together to show which side the reconciliation changed.
TEST_F(BoundCases, EachBoundMessageIsSettledByWhatItsGraphHolds) {
  const std::vector<Case> cases = {
      // The graph's 404 "completion_not_found" for the output is no output.
      {"active without identity", "running", {}, "ok", "interrupted|" + resume, "active"},
      {"output accepted", "running", [](auto& t, auto) { t.graph_answers(); }, "ok", "accepted|-", "succeeded"},
      {"output of another node", "running",
       [](auto& t, auto) { t.graph.forwarder->on(output_route, ScriptedAnswer::json(200, R"({"nodeId":"12"})")); },
       "permanent: canonical output node mismatch for interaction {id}", "running|-", "active"},
      {"stop requested, graph active", "running", [](auto& t, auto id) { t.stop_request(id); }, "ok",
       "failed|Stop was interrupted when Vostrek restarted. Send a follow-up to continue.", "failed"},
      {"stop requested, graph stopped", "waiting_for_approval",
       [](auto& t, auto id) {
         // The stop request lives in the product's rows and the stop itself in the graph. With
         // both present the row fails with the follow-up text; the same graph without a request
         // gives "stopped" further down.
         t.stop_request(id);
         t.graph_ends(true);
       },
       "ok", "failed|Stop was interrupted when Vostrek restarted. Send a follow-up to continue.", "stopped"},
      {"stop requested, output not yet readable", "running",
       [](auto& t, auto id) {
         // The graph holds a succeeded completion while its output route says there is none.
         // Failing the row for the stop would lose an accepted answer, so the result is transient
         // and the row stays as it was.
         t.stop_request(id);
         t.graph_answers();
         t.graph.forwarder->on(output_route,
                               ScriptedAnswer::json(404, R"({"error":{"code":"completion_not_found","message":"x"}})"));
       },
       "transient: accepted output not yet readable", "running|-", "succeeded"},
      {"graph stopped", "running", [](auto& t, auto) { t.graph_ends(true); }, "ok",
       "stopped|Stopped. Send a follow-up to continue.", "stopped"},
      {"graph stopped, message unsent", "not_started", [](auto& t, auto) { t.graph_ends(true); },
       "permanent: stopped message {id} could not be projected", "not_started|-", "stopped"},
      {"graph failed", "submitted", [](auto& t, auto) { t.graph_ends(false, "transport"); }, "ok",
       "failed|The graph ended this run as failed (transport).", "failed"},
      {"occurrence without graph invocation, lease required", "running",
       [](auto& t, auto id) { t.invocation_of(id, true); },
       "permanent: bound graph interaction provenance mismatch for {id}", "running|-", "active"},
      // The pass over invocation results settles it.
      {"occurrence without graph invocation, no lease", "running", [](auto& t, auto id) { t.invocation_of(id, false); },
       "ok", "running|-", "active"},
  };
  // The messages belong to one thread, so each case takes the next sequence.
  std::int64_t sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = bound(c.status, sequence++);
    // Calling an empty std::function throws, and the first case has none.
    if (c.given) c.given(*this, id);
    EXPECT_EQ(reconcile(id), text(c.answer, id));
    EXPECT_EQ(row(id), c.row);
    EXPECT_EQ(lifecycle(), c.lifecycle);
    // A script stays in force until it is reset; without this the mismatched node 12 would answer
    // for the cases that follow.
    graph.forwarder->reset(output_route);
  }
}

TEST_F(InterruptedInteractionTest, AStopOfAnActiveGraphFailsItUnderTheStopKey) {
  const auto id = bound("running");
  stop_request(id);
  ASSERT_EQ(reconcile(id), "ok");
  const Json current = graph.control("GET", "/api/control/interactions/" + std::to_string(node) + "/current", nullptr);
  EXPECT_EQ(current.at("lifecycle"), "failed");
  // value() with a null default turns a missing reason into a failed comparison instead of an
  // exception.
  EXPECT_EQ(current.value("safeReason", Json()), "application_restart");
  // The key is looked for in the recorded request because the current state read above is not
  // asked for it. For message 5 the body has to contain "interrupted-product-stop:5".
  const auto transitions = graph.forwarder->requests({"POST", "/api/control/interactions/{node}/current/transitions"});
  ASSERT_FALSE(transitions.empty());
  EXPECT_NE(transitions.front().request.body.find("interrupted-product-stop:" + std::to_string(id)), std::string::npos);
}

TEST_F(InterruptedInteractionTest, EveryCapabilityOfTheNodeIsRevokedBeforeItsGraphIsRead) {
  const auto id = bound("running");
  auto minting = runtime::mint_capability(graph.client, vostrek::graph::NodeId::unchecked(node));
  auto minted = await(std::move(minting));
  ASSERT_TRUE(minted);
  // Shows the token working first; otherwise the 401 below could come from a token that was never
  // valid.
  ASSERT_EQ(graph.graph_status(minted->graph_token), 200);
  ASSERT_EQ(reconcile(id), "ok");
  EXPECT_EQ(graph.graph_status(minted->graph_token), 401);
}

TEST_F(InterruptedInteractionTest, ARevocationThatKeepsTimingOutIsTransientAndNothingElseIsRead) {
  const auto id = bound("running");
  graph.forwarder->on(revoke_route, ScriptedAnswer::hung());
  const std::string answer = reconcile(id);
  // rfind with position 0 matches at the start alone, so this checks the prefix and leaves the
  // timeout's wording open.
  EXPECT_EQ(answer.rfind("transient: ", 0), 0U) << answer;
  // A hung revocation is tried four times before the reconciliation gives up. The zero reads below
  // show that it does not go on to the graph while an old token might still work.
  EXPECT_EQ(graph.count("DELETE", "/api/control/capabilities"), 4U);
  EXPECT_EQ(graph.count("GET", "/api/control/interactions/{node}"), 0U);
  EXPECT_EQ(row(id), "running|-");
}

TEST_F(InterruptedInteractionTest, WithoutSchemaReadAnUnidentifiedMessageIsInterruptedWithoutAskingItsCurrent) {
  graph.client.temporal_features.schema_read = false;
  const auto id = bound("running");
  // The stop is what makes the test tell: with schema_read on, this same graph would settle the
  // row as "stopped" and not as "interrupted".
  graph_ends(true);
  // Counted after graph_ends(), so reads made while ending the completion are not charged to the
  // reconciliation.
  const auto reads = graph.count("GET", "/api/control/interactions/{node}/current");
  ASSERT_EQ(reconcile(id), "ok");
  EXPECT_EQ(row(id), "interrupted|" + resume);
  EXPECT_EQ(graph.count("GET", "/api/control/interactions/{node}/current"), reads);
}

TEST_F(InterruptedInteractionTest, QuickExitsWriteNothingAndAskTheGraphNothing) {
  const auto interrupted = interaction(thread_id, 1, "interrupted", "completion_error", "'" + resume + "'");
  const auto unsent_plain = interaction(thread_id, 2, "submitted");
  ASSERT_EQ(reconcile(interrupted), "ok");
  EXPECT_EQ(row(interrupted), "interrupted|" + resume);
  // Never reached the graph: offered for Resume.
  ASSERT_EQ(reconcile(unsent_plain), "ok");
  EXPECT_EQ(row(unsent_plain), "interrupted|" + resume);
  // Covers both reconciliations, since neither message was given a graph node.
  EXPECT_TRUE(graph.forwarder->requests().empty());
}

TEST_F(InterruptedInteractionTest, AnIdentifiedMessageWithoutItsNodeIsPreparedAgainAndBound) {
  const auto id = interaction(thread_id, 1, "not_started");
  identity(id);
  ASSERT_EQ(reconcile(id), "ok");
  // COALESCE shows a missing node as "0", so the check below fails plainly if the binding was not
  // written.
  const auto bound_node = vostrek::testing::rows(
      *connection, "SELECT COALESCE(graph_node_id,0) FROM interactions WHERE id=" + std::to_string(id));
  ASSERT_EQ(bound_node.size(), 1U);
  EXPECT_NE(bound_node[0], "0");
  // Bound, active on the graph and identified: offered for Resume.
  EXPECT_EQ(row(id), "interrupted|" + resume);
  // One node, created by the preparation.
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 1U);
}

TEST_F(InterruptedInteractionTest, ARunningMessageWithoutItsNodeCannotBeBoundAgain) {
  // Differs from the test before it in the status alone: a "not_started" message may be prepared
  // again, while one already running without a node is a permanent failure.
  const auto id = interaction(thread_id, 1, "running");
  identity(id);
  EXPECT_EQ(reconcile(id), "permanent: could not recover graph binding for " + std::to_string(id));
  EXPECT_EQ(row(id), "running|-");
}

TEST_F(InterruptedInteractionTest, ARefusedBindingRevokesItsTokenAndSaysWhenThatFailedToo) {
  const auto id = interaction(thread_id, 1, "submitted");
  identity(id);
  // A submitted-input attempt that is not preparing refuses the binding.
  exec(
      "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
      "semantic_digest,state,created_at) VALUES (" +
      std::to_string(id) + "," + std::to_string(thread_id) +
      ",1,'sha256:authority','sha256:semantic','reserved','1000')");
  // Makes the clean-up fail as well, so the answer has to carry two errors: the refused binding
  // first, then the failed revocation.
  graph.forwarder->on(revoke_route, ScriptedAnswer::json(500, "{}"));
  EXPECT_EQ(reconcile(id),
            "transient: startup binding failed: product database schema is incompatible: submitted input attempt was "
            "not preparing while binding its graph receipt; capability cleanup also failed: runtime request failed "
            "with HTTP 500: {}");
  // A revocation refused with HTTP 500 is sent once, unlike one that hangs.
  EXPECT_EQ(graph.count("DELETE", "/api/control/capabilities"), 1U);
  EXPECT_EQ(row(id), "submitted|-");
}

}  // namespace interrupted_interaction_test
