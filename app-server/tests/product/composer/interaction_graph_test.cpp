// The interaction graph projection over the real layers of a graph
// server's conversation: the sources of a message's node contexts and of
// its invocation, what scope and failed reads leave out, and the one
// deadline a request's projections share.
#include "app_server/product/composer/interaction_graph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "product/composer/composer_fixture.h"
#include "support/json/record.h"

namespace interaction_graph_test {

namespace conversation = vostrek::app_server::runtime_control_conversation;

namespace product = vostrek::app_server::product;
using namespace std::chrono_literals;
using product::InteractionGraphProjection;
using product::ProjectedLayer;
using product::ProjectionContext;
using product::ProjectionSource;
using vostrek::testing::FailureForwarder;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The braces stand for path segments, so one script covers requests about different nodes and
// layers.
const ScriptedRoute owner_route{"GET", "/api/control/interactions/{id}/layers/{layer}/owner"};
const ScriptedRoute metadata_route{"GET", "/api/control/interactions/{id}"};

// Stores product messages that point at nodes of the authored conversation. A context's layer
// leads to its owner node through the owner route, and that node to the message whose
// graph_node_id matches; the invocation is read from the node's metadata. The tests break one link
// of that path at a time.
class InteractionGraphTest : public app_server_composer_fixture::ComposerGraphTest {
 protected:
  // The base set-up comes first, since it makes the thread and checks the graph these rows refer
  // to. The sequence numbers 1 to 4 return in expected texts such as "message 3". The graph's
  // child node gets no row.
  void SetUp() override {
    ComposerGraphTest::SetUp();
    first = interaction(thread_id, 1, "accepted", "graph_node_id", id(graph().first));
    runner = interaction(thread_id, 2, "accepted", "graph_node_id", id(graph().runner));
    asker = interaction(thread_id, 3, "running", "graph_node_id", id(graph().asker));
    pending = interaction(thread_id, 4, "running", "graph_node_id", id(graph().pending));
  }

  // The default deadline is worked out anew on each call, so calls share one time limit only when
  // a test passes the same deadline to them.
  InteractionGraphProjection projected(
      const vostrek::app_server::runtime::RuntimeClient* client, std::int64_t node,
      std::vector<ProjectionContext> contexts, std::optional<std::int64_t> thread = std::nullopt,
      std::chrono::steady_clock::time_point deadline = product::projection_deadline()) {
    return conversation::run(
        product::project(*service, client, thread.value_or(thread_id), node, std::move(contexts), deadline));
  }
  // The expected source when contexts alone lead to it: the last member, the invoking action,
  // stays empty.
  ProjectionSource source_first(std::vector<ProjectedLayer> layers) const {
    return {first, thread_id, graph().first, "message 1", "accepted", std::move(layers), std::nullopt};
  }
  ProjectionSource source_asker(std::vector<ProjectedLayer> layers) const {
    return {asker, thread_id, graph().asker, "message 3", "running", std::move(layers), std::nullopt};
  }

  // Row ids of the product database, not to be mixed up with the graph node ids of the same names
  // in graph().
  std::int64_t first = 0, runner = 0, asker = 0, pending = 0;
};

TEST_F(InteractionGraphTest, SourcesOfTheContextsAndOfTheInvocation) {
  const auto client = direct();
  const std::int64_t first_layer = graph().first_layer, asker_layer = graph().asker_layer;
  const std::int64_t node = graph().first_node;
  struct Case {
    const char* name;
    std::int64_t message;
    std::vector<ProjectionContext> contexts;
    InteractionGraphProjection expected;
  };
  // In the second row the contexts (L, n), (L, 999), (L, n) fold into one source with one layer L
  // holding n and 999. In the third the asker's layer is given first, yet the source of the first
  // node leads, so the order of the contexts does not set the order of the sources. In the last,
  // the child's invocation leads to the runner, whose source has an action id and no layers.
  const std::vector<Case> cases = {
      {"no contexts and no invocation", graph().pending, {}, {true, true, {}}},
      {"two nodes of one layer, one twice",
       graph().pending,
       {{first_layer, node}, {first_layer, 999}, {first_layer, node}},
       {true, true, {source_first({{first_layer, {node, 999}}})}}},
      {"layers of two sources, by graph node",
       graph().pending,
       {{asker_layer, 5}, {first_layer, node}},
       {true, true, {source_first({{first_layer, {node}}}), source_asker({{asker_layer, {5}}})}}},
      {"the invoking source without a context",
       graph().child,
       {},
       {true, true, {{runner, thread_id, graph().runner, "message 2", "accepted", {}, graph().invoke}}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(projected(&client, row.message, row.contexts), row.expected);
  }
  // The written form is compared as exact text, which fixes the names and order of the members and
  // that an absent invocation is written as null, not left out.
  EXPECT_EQ(vostrek::json::write_text(projected(&client, graph().pending, {{first_layer, node}})),
            R"({"enabled":true,"complete":true,"sources":[{"interactionId":)" + id(first) + R"(,"threadId":70,)" +
                R"("graphNodeId":)" + id(graph().first) + R"(,"text":"message 1","completionStatus":"accepted",)" +
                R"("layers":[{"layerId":)" + id(first_layer) + R"(,"nodeIds":[)" + id(node) +
                R"(]}],"invocationActionId":null}]})");
}

// A layer whose owner cannot be learned drops its contexts, once asked.
TEST_F(InteractionGraphTest, AnUnknownOwnerMakesTheProjectionIncomplete) {
  const std::int64_t first_layer = graph().first_layer, asker_layer = graph().asker_layer;
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  // The first row answers 200 with a real owner node but a layer id 1000 too high. The mismatch
  // with the layer asked for is thus enough to reject it.
  const std::vector<Case> cases = {
      {"an owner of another layer",
       ScriptedAnswer::json(
           200, R"({"layerId":)" + id(first_layer + 1000) + R"(,"ownerInteractionNodeId":)" + id(graph().first) + "}")},
      {"a failed owner request", ScriptedAnswer::json(500, "{}")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FailureForwarder forwarder(graph().server.port());
    // The first owner request, for the asker's layer, gets the real answer; the script below has
    // no limit and takes those that follow. This relies on layers being asked in the order of the
    // contexts.
    forwarder.rewrite(
        owner_route, [](const auto&, ScriptedAnswer real) { return real; }, 1);
    forwarder.on(owner_route, row.answer);
    const auto client = conversation::client_on(forwarder.port());
    // Three contexts name two layers, hence two requests: the failure for the first node's layer
    // is remembered for its second context. The asker's source survives, and the loss shows as
    // complete being false.
    EXPECT_EQ(projected(&client, graph().pending, {{asker_layer, 5}, {first_layer, 1}, {first_layer, 2}}),
              (InteractionGraphProjection{true, false, {source_asker({{asker_layer, {5}}})}}));
    EXPECT_EQ(forwarder.requests(owner_route).size(), 2u);
  }
}

// The steps build on one another: each changes rows that the next one starts from, so they cannot
// be reordered or taken out singly.
TEST_F(InteractionGraphTest, SourcesOutOfScopeAreLeftOut) {
  const auto client = direct();
  const std::vector<ProjectionContext> contexts = {{graph().first_layer, graph().first_node}};
  // Another thread of the same project.
  const auto sibling = thread("sibling", "project_id", "7");
  // Moves the first message to the sibling as its number 1. The plain message inserted next takes
  // the place it left, so the fixture's thread still counts from 1 to 4.
  exec("UPDATE interactions SET thread_id=" + id(sibling) + ",sequence=1 WHERE id=" + id(first));
  interaction(thread_id, 1, "accepted");
  auto listed = projected(&client, graph().pending, contexts);
  ASSERT_EQ(listed.sources.size(), 1u);
  EXPECT_EQ(listed.sources[0].thread_id, sibling);
  // Crossing into another thread of the project loses nothing, so the projection still counts as
  // complete.
  EXPECT_EQ(listed.complete, true);
  // Projected from a thread without a project, the sibling is out of scope.
  const auto alone = thread("alone");
  // The message being projected moves along, so that the thread asked from is the one that holds
  // it; a plain message again fills its old place.
  exec("UPDATE interactions SET thread_id=" + id(alone) + ",sequence=1 WHERE id=" + id(pending));
  interaction(thread_id, 4, "accepted");
  EXPECT_EQ(projected(&client, graph().pending, contexts, alone), (InteractionGraphProjection{true, false, {}}));
  // An imported conversation never gives a source.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
      "VALUES ('import-1','00',1,'{}','{}','published','1000')");
  exec("UPDATE threads SET conversation_import_id='import-1' WHERE id=" + id(sibling));
  // Asked from the fixture's thread again, which shares project 7 with the sibling, so it is the
  // import mark that leaves the source out.
  EXPECT_EQ(projected(&client, graph().pending, contexts), (InteractionGraphProjection{true, false, {}}));
  // Nor does a message the product database does not know.
  exec("DELETE FROM interactions WHERE id=" + id(first));
  EXPECT_EQ(projected(&client, graph().pending, contexts), (InteractionGraphProjection{true, false, {}}));
}

TEST_F(InteractionGraphTest, WithoutARuntimeOrAThread) {
  // Without a client the projection is disabled, and the complete member is then not written at
  // all.
  EXPECT_EQ(vostrek::json::write_text(projected(nullptr, graph().pending, {{graph().first_layer, 1}})),
            R"({"enabled":false,"sources":[]})");
  const auto client = direct();
  // An unknown thread gives an incomplete projection, not an error, even with no context to look
  // up.
  EXPECT_EQ(projected(&client, graph().pending, {}, 4040), InteractionGraphProjection::incomplete());
  // Metadata that names another node: no invocation, incomplete.
  FailureForwarder forwarder(graph().server.port());
  // A null invocation would by itself mean that nothing invoked the node, which is a complete
  // answer. The foreign node id is what makes this one unusable.
  forwarder.on(metadata_route, ScriptedAnswer::json(200, R"({"nodeId":1,"invocation":null})"));
  const auto forwarded = conversation::client_on(forwarder.port());
  EXPECT_EQ(projected(&forwarded, graph().child, {}), (InteractionGraphProjection{true, false, {}}));
}

// A graph server answering after 6 s: the first projection of a request
// ends at the shared deadline, the later ones at once and without asking.
TEST_F(InteractionGraphTest, TheProjectionsOfOneRequestShareOneDeadline) {
  // Read before the deadline is made, so the difference cannot fall below the 5 s allowance; the
  // extra second leaves room for a slow machine.
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = product::projection_deadline();
  EXPECT_GE(deadline - before, 5s);
  EXPECT_LT(deadline - before, 5s + 1s);

  FailureForwarder forwarder(graph().server.port());
  // The delay is far beyond both the 400 ms deadline and the 2 s bound below, so a projection that
  // waited for the answer would fail the test.
  forwarder.on(metadata_route, ScriptedAnswer::json(200, R"({"nodeId":1})").after(6000ms));
  const auto client = conversation::client_on(forwarder.port());
  // A point in time and not a duration: what the first projection uses up is gone for the next
  // two.
  const auto shared = std::chrono::steady_clock::now() + 400ms;
  std::vector<InteractionGraphProjection> answers;
  std::vector<std::chrono::steady_clock::duration> took;
  for (const std::int64_t node : {graph().pending, graph().child, graph().asker}) {
    const auto started = std::chrono::steady_clock::now();
    answers.push_back(projected(&client, node, {}, std::nullopt, shared));
    took.push_back(std::chrono::steady_clock::now() - started);
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, InteractionGraphProjection::incomplete());
  // The lower bound shows that the first call did wait, and did not fail early for some other
  // reason. The later two start with the deadline already passed, so they get 100 ms at most.
  EXPECT_GE(took[0], 350ms);
  EXPECT_LT(took[0], 2s);
  EXPECT_LT(took[1], 100ms);
  EXPECT_LT(took[2], 100ms);
  // Three nodes were projected but one request was seen, so the deadline is checked before
  // anything is sent.
  EXPECT_EQ(forwarder.requests(metadata_route).size(), 1u);
}

}  // namespace interaction_graph_test
