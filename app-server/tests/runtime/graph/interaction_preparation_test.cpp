// Preparing a run's interaction node against the real graph server: a
// plain message is created once and without a capability, an identified
// one is replayed to the same node, answers that break the contract (a
// minted token, another identity) never reach the caller, a prepared
// durable invocation is checked and sent as the graph holds it, an existing
// node is taken up without a creation, a pinned personal presentation
// version is attached, and the accepted-root queries are asked in runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/interaction_preparation.h"
#include "graph/model/context.h"
#include "runtime/graph/preparation_fixture.h"

namespace vostrek::app_server {
namespace runtime_interaction_preparation_test {

using runtime_preparation_fixture::ask_profile;
using runtime_preparation_fixture::full_profile;
using runtime_preparation_fixture::GraphSide;
using runtime_preparation_fixture::Json;
using runtime_preparation_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;

// Creations are counted, scripted and rewritten through this route. Its pattern has no id, so
// reads of a single node under the longer path do not match it.
const ScriptedRoute create_route{"POST", "/api/control/interactions"};
const ScriptedRoute revoke_route{"DELETE", "/api/control/capabilities"};

// One identity shared by the identified messages. Two requests that carry it with the same digest
// are the same attempt to the graph server.
constexpr std::string_view identity = "attempt-1";

// The runs of one kind of message.
struct Message {
  std::string text = "Draw the modules";
  bool identified = false;  // with an input identity and its digest
  // Goes into a request only when the message is identified, even though the constructor below
  // computes it in both cases.
  std::string digest;

  Message() = default;
  // The text already has its default value when the body runs, since member initializers come
  // first. The digest covers that text and an empty list of submitted inputs, which is what the
  // request sends; changing one without the other would break the pairing.
  explicit Message(bool with_identity) : identified(with_identity) {
    digest = graph::interaction_input_digest(text, {});
  }

  // Builds a fresh request on each call, so a test can change its copy and leave the message
  // alone. Identity and digest are set together or not at all. The profile is held by pointer and
  // has to outlive the preparation.
  runtime::InteractionPreparationRequest request() const {
    runtime::InteractionPreparationRequest out{.project_id = 7,
                                               .thread_id = 70,
                                               .text = text,
                                               .harness_configuration_name = "codex-main",
                                               .permission_profile = &ask_profile};
    if (identified) {
      out.input_identity = identity;
      out.input_digest = digest;
    }
    return out;
  }
};

Json body_of(const SeenRequest& request) { return Json::parse(request.body); }

// Changes the body only; the status the real server gave is kept. The edit is a plain function
// pointer, so the lambdas passed in cannot capture anything.
ScriptedAnswer edited(ScriptedAnswer upstream, void (*edit)(Json&)) {
  Json body = Json::parse(upstream.body);
  edit(body);
  upstream.body = body.dump();
  return upstream;
}

TEST(InteractionPreparation, APlainMessageIsCreatedOnceWithoutACapability) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const Message message;
  // The empty optional says that no node was prepared beforehand. It shows up in the creation as a
  // null preparedInteractionNode.
  auto prepared = run(runtime::prepare_bound(graph.client, message.request(), std::nullopt));
  ASSERT_TRUE(prepared) << prepared.error().to_string();

  const auto sent = graph.forwarder->requests(create_route);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.bearer, std::string(app_server::testing::graph_control_token));
  // Compares the whole body, so a member that is added, dropped or renamed fails here. The request
  // forbids minting: the token is made on this side and checked further down.
  EXPECT_EQ(body_of(sent[0].request), (Json{{"contexts", Json::array()},
                                            {"inputDigest", nullptr},
                                            {"inputIdentity", nullptr},
                                            {"invocation", nullptr},
                                            {"mintCapability", false},
                                            {"preparedInteractionNode", nullptr},
                                            {"projectId", 7},
                                            {"submittedInputs", Json::array()},
                                            {"text", "Draw the modules"},
                                            {"threadId", 70}}));
  // Asks the graph server about the id directly, which shows that the node exists there and was
  // not merely named in an answer.
  const Json metadata =
      graph.control("GET", "/api/control/interactions/" + prepared->graph_node_id.to_string(), nullptr);
  ASSERT_TRUE(metadata.is_object());
  EXPECT_EQ(metadata.at("nodeId"), prepared->graph_node_id.value());
  EXPECT_EQ(prepared->harness_configuration_name, "codex-main");
  EXPECT_EQ(prepared->harness_configuration.name, "codex-main");
  // Without a harness policy the digest is the one that belongs to the named configuration in the
  // fixture. The next test shows a policy taking its place.
  EXPECT_EQ(prepared->harness_configuration_digest, "sha256:cfg");
  EXPECT_EQ(prepared->permission_profile_id, "ask");
  // Over "sha256:cfg" and "ask" alone: no selection, no pinned version.
  EXPECT_EQ(prepared->effective_execution_digest,
            "sha256:e2bc8e8e020d3fdaad84bc36f6be16d3928e98c908ea72b85ccf722ec8822997");
  EXPECT_TRUE(prepared->input_children.empty());
  EXPECT_EQ(prepared->effective_permission_receipt, runtime::EffectivePermissionReceipt::of(ask_profile));
  // Preparing does not activate the token. The epoch is still 0 and the graph server answers 401
  // to the token; the text after << is what a failure would mean.
  EXPECT_EQ(prepared->activated_authority_epoch(), 0u);
  EXPECT_EQ(graph.graph_status(prepared->graph_token), 401) << "the graph server knows the prepared token";
}

TEST(InteractionPreparation, AHarnessPolicyGivesTheConfigurationDigest) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const Message message;
  product::ExecutionHarnessPolicy policy;
  policy.configuration_revision = 2;
  policy.configuration_digest = "sha256:admitted";
  auto request = message.request();
  // The policy's digest "sha256:admitted" wins over the configuration's own "sha256:cfg". The
  // request keeps a pointer, so the policy must live until the preparation is done.
  request.harness_policy = &policy;
  auto prepared = run(runtime::prepare_bound(graph.client, request, std::nullopt));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->harness_configuration_digest, "sha256:admitted");
  ASSERT_TRUE(prepared->harness_policy);
  EXPECT_EQ(prepared->harness_policy->configuration_revision, 2u);
}

TEST(InteractionPreparation, AnIdentifiedMessageIsReplayedToItsNode) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const Message message(true);
  auto first = run(runtime::prepare_bound(graph.client, message.request(), std::nullopt));
  ASSERT_TRUE(first) << first.error().to_string();
  // The second call sends a full creation again. It is the graph server that recognises identity
  // and digest and answers with the first node, so two requests are seen below but one node.
  auto second = run(runtime::prepare_bound(graph.client, message.request(), std::nullopt));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(first->graph_node_id, second->graph_node_id);
  EXPECT_NE(first->graph_token, second->graph_token) << "each preparation makes its own token";
  const auto sent = graph.forwarder->requests(create_route);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(body_of(sent[1].request).at("inputIdentity"), identity);
  EXPECT_EQ(body_of(sent[1].request).at("inputDigest"), message.digest);
}

// The creation's real answer edited on its way back.
struct AnswerCase {
  std::string_view name;
  bool identified;
  // Applied to the parsed body of the real creation answer, so a case states just what differs
  // from a good answer.
  void (*edit)(Json&);
  std::optional<std::string_view> error;  // none: prepared
  // How many capability deletions the client is expected to send, whether or not they succeed.
  std::size_t revocations = 0;
  // When set, the deletion is answered with 403 and that error replaces the one about the minted
  // token.
  bool revocation_refused = false;
};

// A token in the answer is refused for plain and identified messages alike, after an attempt to
// revoke it. A null token is a different matter: the answer does not even read, so there is
// nothing to revoke. For an identified message both identity and digest must come back unchanged,
// and a missing or null one counts as different. A plain message sent neither, so whatever the
// answer says there is ignored.
const AnswerCase answer_cases[] = {
    {.name = "a minted token is revoked and refused",
     .identified = false,
     .edit = [](Json& body) { body["graphToken"] = "minted-token"; },
     .error = "runtime protocol error: graph server minted a capability before the product binding was durable",
     .revocations = 1},
    {.name = "a minted token whose revocation fails gives the revocation's error",
     .identified = true,
     .edit = [](Json& body) { body["graphToken"] = "minted-token"; },
     .error = "runtime request failed with HTTP 403",
     .revocations = 1,
     .revocation_refused = true},
    {.name = "a null token does not read",
     .identified = false,
     .edit = [](Json& body) { body["graphToken"] = nullptr; },
     .error = "invalid type: null, expected a string"},
    {.name = "another identity",
     .identified = true,
     .edit = [](Json& body) { body["inputIdentity"] = "attempt-2"; },
     .error = "runtime protocol error: graph server returned a different interaction input identity"},
    {.name = "no digest echoed",
     .identified = true,
     .edit = [](Json& body) { body.erase("inputDigest"); },
     .error = "runtime protocol error: graph server returned a different interaction input identity"},
    {.name = "no identity echoed",
     .identified = true,
     .edit = [](Json& body) { body["inputIdentity"] = nullptr; },
     .error = "runtime protocol error: graph server returned a different interaction input identity"},
    {.name = "an identity the request did not carry is not looked at",
     .identified = false,
     .edit =
         [](Json& body) {
           body["inputIdentity"] = "theirs";
           body["inputDigest"] = "sha256:theirs";
         }},
};

TEST(InteractionPreparation, AnswersThatBreakTheContractNeverReachTheCaller) {
  for (const auto& test : answer_cases) {
    SCOPED_TRACE(test.name);
    // A new graph for each case: the rewrite, the scripted refusal and the request counts must not
    // carry over to the next one.
    GraphSide graph;
    ASSERT_NE(graph.forwarder, nullptr);
    const auto edit = test.edit;
    // The real server still handles the creation, and its answer is edited afterwards. The node
    // therefore exists even in the cases where the caller gets an error.
    graph.forwarder->rewrite(create_route,
                             [edit](const SeenRequest&, ScriptedAnswer upstream) { return edited(upstream, edit); });
    if (test.revocation_refused) {
      graph.forwarder->on(revoke_route, ScriptedAnswer::json(403, R"({"error":{"code":"forbidden","message":"x"}})"));
    }
    const Message message(test.identified);
    auto prepared = run(runtime::prepare_bound(graph.client, message.request(), std::nullopt));
    if (test.error) {
      ASSERT_FALSE(prepared);
      EXPECT_NE(prepared.error().to_string().find(*test.error), std::string::npos) << prepared.error().to_string();
    } else {
      EXPECT_TRUE(prepared) << prepared.error().to_string();
    }
    const auto revoked = graph.forwarder->requests(revoke_route);
    // Checked with an assertion because the first element is read next. The cases that expect no
    // revocation have to see none at all.
    ASSERT_EQ(revoked.size(), test.revocations);
    if (!revoked.empty()) {
      EXPECT_EQ(body_of(revoked[0].request), (Json{{"graphToken", "minted-token"}}));
    }
  }
}

// Refusals decided before anything is sent.
TEST(InteractionPreparation, RefusalsBeforeAnyRequest) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const Message plain;
  const Message identified(true);
  // A profile for which the named configuration has no binding. The full profile used below does
  // have one, but it is not an object; both end in the same kind of refusal.
  const permissions::PermissionProfile review{"review", "Review", "read-only", "user"};
  struct Case {
    std::string_view name;
    runtime::InteractionPreparationRequest request;
    // Chooses the function under test: taking up an existing node, or creating one.
    bool existing;
    std::string_view error;
  };
  auto unknown = plain.request();
  unknown.harness_configuration_name = "nope";
  auto not_object = plain.request();
  not_object.permission_profile = &full_profile;
  auto unnamed = plain.request();
  unnamed.permission_profile = &review;
  auto invoked = plain.request();
  // The ids 4 and 5 belong to nothing in the graph. They need not, since the refusal comes before
  // they could be looked up.
  invoked.prepared_invocation = runtime::PreparedInvocation{4, 5};
  auto without_profile = plain.request();
  without_profile.permission_profile = nullptr;
  const Case cases[] = {
      {"no permission profile", without_profile, false,
       "runtime configuration error: interaction preparation requires a permission profile"},
      {"unknown configuration", unknown, false, "runtime configuration error: unknown harness configuration nope"},
      {"a binding that is not an object", not_object, false,
       "harness configuration codex-main does not support permission profile full"},
      {"a profile without a binding", unnamed, false,
       "harness configuration codex-main does not support permission profile review"},
      {"an existing node for an identified message", identified.request(), true,
       "runtime protocol error: only an unidentified message reuses its graph interaction"},
      {"an existing node for an invoked message", invoked, true,
       "runtime protocol error: only an unidentified message reuses its graph interaction"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Node 1 is not created by this test either. An existing node is for plain messages, and an
    // identity or an invocation on the request is enough to refuse it unseen.
    auto prepared = test.existing
                        ? run(runtime::prepare_existing(graph.client, test.request, graph::NodeId::unchecked(1)))
                        : run(runtime::prepare_bound(graph.client, test.request, std::nullopt));
    ASSERT_FALSE(prepared);
    // The full text is compared here, where many other tests look for a part of it.
    EXPECT_EQ(prepared.error().to_string(), test.error);
  }
  // Checked once after the loop, so it covers all the cases: not one of them reached the graph
  // server.
  EXPECT_TRUE(graph.forwarder->requests().empty());
}

struct RetryCase {
  std::string_view name;
  bool identified;
  void (*script)(vostrek::testing::FailureForwarder&);
  // Creation requests seen in total, the first try included.
  std::size_t attempts;
  std::optional<std::string_view> error;
};

// The identity decides whether a creation may be repeated. With one, a repeat leads to the same
// node, so silence is met with up to four tries: one hung answer and then the real one makes two.
// A 422 is an answer and ends the matter at once. Without an identity a repeat could create a
// second node, so a timeout or an unreadable answer is reported after a single request, although
// the creation may have happened.
const RetryCase retry_cases[] = {
    {.name = "an identified creation that never answers is tried four times",
     .identified = true,
     .script = [](vostrek::testing::FailureForwarder& f) { f.on(create_route, ScriptedAnswer::hung()); },
     .attempts = 4,
     .error = "runtime control request timed out during graph interaction creation"},
    {.name = "an identified creation answered on its second attempt",
     .identified = true,
     .script = [](vostrek::testing::FailureForwarder& f) { f.on(create_route, ScriptedAnswer::hung(), 1); },
     .attempts = 2},
    {.name = "an identified creation refused is not tried again",
     .identified = true,
     .script =
         [](vostrek::testing::FailureForwarder& f) {
           f.on(create_route, ScriptedAnswer::json(422, R"({"error":{"code":"invalid_request","message":"x"}})"));
         },
     .attempts = 1,
     .error = "runtime request failed with HTTP 422"},
    {.name = "a plain creation with an undecodable answer is sent once",
     .identified = false,
     .script = [](vostrek::testing::FailureForwarder& f) { f.on(create_route, ScriptedAnswer::text(200, "<html>")); },
     .attempts = 1,
     .error = "runtime successful response body could not be decoded"},
    {.name = "a plain creation that never answers is sent once",
     .identified = false,
     .script = [](vostrek::testing::FailureForwarder& f) { f.on(create_route, ScriptedAnswer::hung()); },
     .attempts = 1,
     .error = "runtime control request timed out during graph interaction creation"},
};

TEST(InteractionPreparation, OnlyARecognisableCreationIsRepeated) {
  for (const auto& test : retry_cases) {
    SCOPED_TRACE(test.name);
    GraphSide graph;
    ASSERT_NE(graph.forwarder, nullptr);
    test.script(*graph.forwarder);
    const Message message(test.identified);
    // Shortens the wait for the plain creation that never answers to 300 milliseconds. The other
    // limits keep their defaults.
    const runtime::PreparationTimeouts timeouts{.plain_creation = std::chrono::milliseconds(300)};
    auto prepared = run(runtime::prepare_bound(graph.client, message.request(), std::nullopt, timeouts));
    EXPECT_EQ(graph.count("POST", "/api/control/interactions"), test.attempts);
    if (test.error) {
      ASSERT_FALSE(prepared);
      EXPECT_NE(prepared.error().to_string().find(*test.error), std::string::npos) << prepared.error().to_string();
    } else {
      EXPECT_TRUE(prepared) << prepared.error().to_string();
    }
  }
}

TEST(InteractionPreparation, AnExistingPlainNodeIsTakenUpWithoutACreation) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  // Made with the same text as the default message, since the node is to be taken up for that
  // message. An id of 0 would mean that the creation failed.
  const std::int64_t node = graph.create_plain("Draw the modules");
  ASSERT_GT(node, 0);
  // The first metadata read fails as a restart might; the second is real.
  graph.forwarder->on({"GET", "/api/control/interactions/{id}"}, ScriptedAnswer::json(503, "{}"), 1);
  const Message message;
  auto prepared = run(runtime::prepare_existing(graph.client, message.request(), graph::NodeId::unchecked(node)));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->graph_node_id.value(), node);
  EXPECT_TRUE(prepared->input_children.empty());
  // The fixture's own creation above is not part of this count, so 0 speaks for the client alone.
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 0u);
  // One read that got the scripted 503 and one that reached the real server: a read changes
  // nothing and can be repeated.
  EXPECT_EQ(graph.count("GET", "/api/control/interactions/" + std::to_string(node)), 2u);
}

TEST(InteractionPreparation, AnExistingNodeMustBelongToAPlainMessage) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const Message identified(true);
  // The node is created directly with an identity and digest, so its metadata shows that it came
  // from an identified message.
  const Json created = graph.control("POST", "/api/control/interactions",
                                     {{"projectId", 7},
                                      {"threadId", 70},
                                      {"text", identified.text},
                                      {"inputIdentity", identity},
                                      {"inputDigest", identified.digest},
                                      {"mintCapability", false}});
  ASSERT_TRUE(created.is_object());
  const std::int64_t node = created.at("node").at("id").get<std::int64_t>();
  const Message plain;
  struct Case {
    std::string_view name;
    std::int64_t node;
    std::string_view error;
    std::size_t reads;
  };
  // Both cases end after one read. Metadata that does not fit a plain message will not change by
  // asking again, and a 404 is final, unlike the 503 that the test above sees repeated. Adding
  // 1000 goes past the few nodes this new graph holds.
  const Case cases[] = {
      {"a node created with an identity", node,
       "runtime protocol error: interrupted message's graph interaction provenance mismatch", 1},
      {"a node that does not exist", node + 1000, "runtime request failed with HTTP 404", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto prepared = run(runtime::prepare_existing(graph.client, plain.request(), graph::NodeId::unchecked(test.node)));
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().to_string().find(test.error), std::string::npos) << prepared.error().to_string();
    EXPECT_EQ(graph.count("GET", "/api/control/interactions/" + std::to_string(test.node)), test.reads);
  }
  // Neither refusal falls back to creating a new node in place of the one that was named.
  EXPECT_EQ(graph.count("POST", "/api/control/interactions"), 0u);
}

// A layout with a single placement, for layers that hold just this node. Json::array makes it
// plain that the outer braces are a list and the inner ones its one object.
Json layout_of(std::int64_t node) {
  return {{"version", 1},
          {"edgeShape", "straight"},
          {"placements", Json::array({{{"nodeId", node}, {"x", 0.5}, {"y", 0.5}}})}};
}

// One node in one layer under the interaction's root action; the layer id.
std::int64_t author_one_layer(const GraphSide& graph, std::int64_t interaction, std::string_view token) {
  // The steps build on each other: the layer needs the node's id, the root action needs the
  // layer's, and the submit comes once all are there. The token must already belong to the
  // interaction. A step that fails makes the function return 0, which callers have to check, since
  // ASSERT macros cannot be used in a function that returns a value.
  const Json node =
      graph.author("/api/graph/nodes", token,
                   {{"clientKey", "n"}, {"kind", "concept"}, {"icon", "box"}, {"title", "N"}, {"detail", "One."}});
  if (!node.is_object()) return 0;
  const std::int64_t node_id = node.at("node").at("id").get<std::int64_t>();
  const Json layer = graph.author(
      "/api/graph/layers", token,
      {{"clientKey", "l"}, {"nodes", {node_id}}, {"edges", Json::array()}, {"layout", layout_of(node_id)}});
  if (!layer.is_object()) return 0;
  const std::int64_t layer_id = layer.at("layer").at("id").get<std::int64_t>();
  const Json root = graph.author("/api/graph/actions", token,
                                 {{"clientKey", "root"},
                                  {"sourceNodeId", interaction},
                                  {"kind", "navigate"},
                                  {"relation", "expand"},
                                  {"label", "Open"},
                                  {"targetLayerId", layer_id}});
  if (!root.is_object()) return 0;
  // Submitting closes the authoring and has to come last; the layer id is returned only if it
  // succeeds.
  if (!graph.author("/api/graph/submit", token, {{"nodeId", interaction}}).is_object()) return 0;
  return layer_id;
}

TEST(InteractionPreparation, APreparedInvocationSendsTheInstructionAsTheGraphHoldsIt) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const std::int64_t runner = graph.create_plain("Make a runner");
  ASSERT_GT(runner, 0);
  // Registers the token for the runner node. The authoring calls below present it and would have
  // no right to write without this step.
  ASSERT_TRUE(graph.control("POST", "/api/control/capabilities", {{"node", runner}, {"graphToken", "agent-runner"}})
                  .is_object());
  // The instruction has two spaces in front and a newline behind on purpose: trimmed and untrimmed
  // text can then be told apart at the end of the test. Its source ids are added later, once the
  // node and layer exist.
  const Json invoke_action = {
      {"clientKey", "go"}, {"kind", "invoke"}, {"label", "Run"}, {"interactionText", "  Run the report\n"}};
  const Json created =
      graph.author("/api/graph/nodes", "agent-runner",
                   {{"clientKey", "n"}, {"kind", "concept"}, {"icon", "box"}, {"title", "N"}, {"detail", "One."}});
  ASSERT_TRUE(created.is_object());
  const std::int64_t node_id = created.at("node").at("id").get<std::int64_t>();
  const Json layer = graph.author(
      "/api/graph/layers", "agent-runner",
      {{"clientKey", "l"}, {"nodes", {node_id}}, {"edges", Json::array()}, {"layout", layout_of(node_id)}});
  ASSERT_TRUE(layer.is_object());
  const std::int64_t layer_id = layer.at("layer").at("id").get<std::int64_t>();
  Json invoke = invoke_action;
  invoke["sourceNodeId"] = node_id;
  invoke["sourceLayerId"] = layer_id;
  const Json action = graph.author("/api/graph/actions", "agent-runner", invoke);
  ASSERT_TRUE(action.is_object());
  const std::int64_t action_id = action.at("action").at("id").get<std::int64_t>();
  // The root action leads from the runner to the layer, whose node carries the invoke action. It
  // has to be in place before the submit.
  ASSERT_TRUE(graph
                  .author("/api/graph/actions", "agent-runner",
                          {{"clientKey", "root"},
                           {"sourceNodeId", runner},
                           {"kind", "navigate"},
                           {"relation", "expand"},
                           {"label", "Open"},
                           {"targetLayerId", layer_id}})
                  .is_object());
  ASSERT_TRUE(graph.author("/api/graph/submit", "agent-runner", {{"nodeId", runner}}).is_object());

  const auto source = graph::NodeId::unchecked(runner);
  const auto invoked = graph::ActionId::unchecked(action_id);
  const auto presenting = graph::LayerId::unchecked(layer_id);
  // The trailing braces are an empty list of submitted inputs, which appears in the request as an
  // empty array.
  auto child = run(runtime::prepare_user_invocation(graph.client, source, invoked, "key-1", presenting, {}));
  ASSERT_TRUE(child) << child.error().to_string();
  auto again = run(runtime::prepare_user_invocation(graph.client, source, invoked, "key-1", presenting, {}));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *child) << "the same key prepares the same child";
  const auto preparations = graph.forwarder->requests({"POST", "/api/control/durable-invocations/prepare"});
  // Both calls reached the graph server. The equal child comes from its handling of the key
  // "key-1", not from something remembered on this side.
  ASSERT_EQ(preparations.size(), 2u);
  EXPECT_EQ(body_of(preparations[0].request), (Json{{"actionId", action_id},
                                                    {"invocationKey", "key-1"},
                                                    {"presentingLayerId", layer_id},
                                                    {"sourceInteractionNodeId", runner},
                                                    {"submittedInputs", Json::array()}}));

  struct Case {
    std::string_view name;
    std::string text;
    std::int64_t source_action;
    std::optional<std::string_view> error;
  };
  // The request's text is compared with the instruction after trimming: "  Run the report\n"
  // matches "Run the report" but not "Run the reports". The refused cases come first and send no
  // creation, so the child is still unused when the last case takes it.
  const Case cases[] = {
      {"another action", "Run the report", action_id + 1,
       "runtime protocol error: prepared invocation provenance mismatch"},
      {"another text", "Run the reports", action_id,
       "runtime protocol error: prepared invocation instruction mismatch"},
      {"the trimmed instruction", "Run the report", action_id, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    runtime::InteractionPreparationRequest request{
        .project_id = 7,
        .thread_id = 70,
        .text = test.text,
        .prepared_invocation = runtime::PreparedInvocation{runner, test.source_action},
        .harness_configuration_name = "codex-main",
        .permission_profile = &ask_profile};
    // The child prepared above is passed as the node to use, so a success must come back with that
    // id and not with a new one.
    auto prepared = run(runtime::prepare_bound(graph.client, request, *child));
    if (test.error) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().to_string(), *test.error);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->graph_node_id, *child);
  }
  // Three preparations but one creation: a mismatch of action or text is found before the creation
  // is sent.
  const auto creations = graph.forwarder->requests(create_route);
  ASSERT_EQ(creations.size(), 1u) << "only the matching request is sent";
  const Json body = body_of(creations[0].request);
  // What goes out is the instruction as the graph holds it, spaces and newline included, even
  // though the request carried the trimmed form.
  EXPECT_EQ(body.at("text"), "  Run the report\n");
  EXPECT_EQ(body.at("preparedInteractionNode"), child->value());
  EXPECT_EQ(body.at("invocation"), (Json{{"sourceActionId", action_id}, {"sourceInteractionNodeId", runner}}));
}

TEST(InteractionPreparation, APinnedPersonalPresentationVersionIsAttached) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  // A published version, authored as start-up does.
  const std::string version_identity = "vostrek.personal-presentation:personal-presentation-v0";
  // The thread id is 2^63 - 1, the greatest signed 64-bit number, and there is no project. The
  // digest is taken over the same text that is sent, as for any identified interaction.
  const Json profile = graph.control("POST", "/api/control/interactions",
                                     {{"projectId", nullptr},
                                      {"threadId", 9223372036854775807},
                                      {"text", "Profile"},
                                      {"inputIdentity", version_identity},
                                      {"inputDigest", graph::interaction_input_digest("Profile", {})},
                                      {"personalPresentationProfile", true},
                                      {"mintCapability", false}});
  ASSERT_TRUE(profile.is_object());
  const std::int64_t version = profile.at("node").at("id").get<std::int64_t>();
  ASSERT_TRUE(graph.control("POST", "/api/control/capabilities", {{"node", version}, {"graphToken", "agent-profile"}})
                  .is_object());
  // Runs between the capability and the publication: the token has to exist before content can be
  // written, and the version is published with its root layer already submitted.
  const std::int64_t root_layer = author_one_layer(graph, version, "agent-profile");
  ASSERT_GT(root_layer, 0);
  ASSERT_TRUE(
      graph.control("POST", "/api/control/personal-presentation/versions", {{"versionInteractionNodeId", version}})
          .is_object());

  struct Case {
    std::string_view name;
    std::int64_t root_layer;
    std::optional<std::string_view> error;
  };
  // Both cases name the right version node and differ in the root layer alone. Adding 1 gives an
  // id that is not the published root, so the preparation must compare the layer too and not stop
  // at the version.
  const Case cases[] = {
      {"the version as published", root_layer, std::nullopt},
      {"another root layer", root_layer + 1,
       "runtime protocol error: graph server attached a different personal presentation version"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Message message;
    auto request = message.request();
    // Version key, version node and root layer, in that order. The three together pin what the
    // graph server is expected to attach.
    request.personal_presentation = runtime::PersonalPresentationExecution{
        "personal-presentation-v0", graph::NodeId::unchecked(version), graph::LayerId::unchecked(test.root_layer)};
    auto prepared = run(runtime::prepare_bound(graph.client, request, std::nullopt));
    if (test.error) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().to_string(), *test.error);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->personal_presentation_version_key, "personal-presentation-v0");
    EXPECT_EQ(prepared->personal_presentation_version_id, graph::NodeId::unchecked(version));
    // Asks the graph server what is attached to the new node, so the test does not rest on the
    // prepared record alone.
    const Json attached = graph.control(
        "GET", "/api/control/interactions/" + prepared->graph_node_id.to_string() + "/personal-presentation", nullptr);
    ASSERT_TRUE(attached.is_object());
    // Looks for the digits of the version's id anywhere in the answer, whatever member holds them.
    EXPECT_EQ(attached.dump().find(std::to_string(version)) != std::string::npos, true) << attached.dump();
  }
}

TEST(InteractionPreparation, AcceptedRootsAreAskedInRunsOfFiveHundred) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const ScriptedRoute invoke_roots{"POST", "/api/control/resolved-invoke-roots"};
  const ScriptedRoute navigation_roots{"POST", "/api/control/attached-navigation-roots"};
  // Every run is answered alike: only the ids a run asked for count.
  graph.forwarder->on(invoke_roots, ScriptedAnswer::json(200, "[5,1100,5000]"));
  graph.forwarder->on(navigation_roots, ScriptedAnswer::json(200, "[600]"));
  std::vector<graph::NodeId> ids;
  // 1200 ids make two full runs and a shorter one, so both the limit and the remainder are
  // exercised.
  for (std::int64_t id = 1; id <= 1200; ++id) ids.push_back(graph::NodeId::unchecked(id));
  auto changed = run(runtime::changed_accepted_roots(graph.client, ids));
  ASSERT_TRUE(changed) << changed.error().to_string();
  // The union of both queries: 5 and 1100 from the invoke roots, 600 from the navigation roots,
  // where the second run (501 to 1000) asked for it.
  EXPECT_EQ(*changed, (std::set<graph::NodeId>{graph::NodeId::unchecked(5), graph::NodeId::unchecked(600),
                                               graph::NodeId::unchecked(1100)}));
  // Both routes are asked for the same runs, so the counts and sizes must agree between them.
  for (const auto& route : {invoke_roots, navigation_roots}) {
    const auto sent = graph.forwarder->requests(route);
    ASSERT_EQ(sent.size(), 3u) << route.pattern;
    std::vector<std::size_t> sizes;
    for (const auto& request : sent) sizes.push_back(body_of(request.request).at("completionIds").size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200})) << route.pattern;
    // The second run starts right after the 500 ids of the first, with none skipped and none asked
    // for twice.
    EXPECT_EQ(body_of(sent[1].request).at("completionIds").at(0), 501);
  }

  // With no ids there is no run to send, and the answer is an empty set, not an error. The count
  // stays at the 3 from before.
  auto none = run(runtime::changed_accepted_roots(graph.client, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(graph.forwarder->requests(invoke_roots).size(), 3u) << "an empty list sends nothing";
}

TEST(InteractionPreparation, AMissingNavigationRouteCountsOnlyOnAnOlderGraphServer) {
  // The same 404 is given in both rounds; the client's flag alone decides what it means.
  for (const bool features_missing : {true, false}) {
    SCOPED_TRACE(features_missing ? "interaction features missing" : "interaction features present");
    GraphSide graph;
    ASSERT_NE(graph.forwarder, nullptr);
    // Set before the query, which consults it when the navigation route answers 404. When the
    // features are known to be missing, the absent route is read as "no such roots"; otherwise the
    // 404 is passed on as an error.
    graph.client.interaction_features_missing = features_missing;
    graph.forwarder->on({"POST", "/api/control/attached-navigation-roots"},
                        ScriptedAnswer::json(404, R"({"error":{"code":"not_found","message":"x"}})"));
    // A plain node without any accepted invocation, so the real invoke query has nothing to report
    // and the set can be empty.
    const std::int64_t node = graph.create_plain("Draw");
    ASSERT_GT(node, 0);
    const std::vector<graph::NodeId> ids{graph::NodeId::unchecked(node)};
    auto changed = run(runtime::changed_accepted_roots(graph.client, ids));
    if (features_missing) {
      ASSERT_TRUE(changed) << changed.error().to_string();
      EXPECT_TRUE(changed->empty());
    } else {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().remote_status(), 404);
    }
    // The other query is sent once in both rounds and is not scripted, so the differing outcome
    // comes from the navigation route alone.
    EXPECT_EQ(graph.count("POST", "/api/control/resolved-invoke-roots"), 1u) << "the real graph server answers it";
  }
}

}  // namespace runtime_interaction_preparation_test
}  // namespace vostrek::app_server
