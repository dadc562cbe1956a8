/*
 * Runs completions over a real graph server process and a scripted harness, with the runtime
 * client between them. Before a fixture test starts, a graph node is made and a token is bound to
 * it; the test then asks for a completion and compares the result or error, the requests the
 * harness recorded, and whether the token still opens a graph write route. That probe is how
 * revocation is seen, so the token has to be shown working beforehand. The last test stands
 * outside the fixture and points the client at an unused port, where revocation cannot succeed.
 */
#include "app_server/runtime/harness/harness_completion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "graph_records/graph_server_process.h"
#include "runtime/harness/harness_test_client.h"
#include "testing/stand_in_server.h"

namespace runtime_harness_completion_test {

namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
using vostrek::app_server::runtime_harness_test::harness_calls;
using vostrek::app_server::runtime_harness_test::harness_client;
using vostrek::app_server::runtime_harness_test::run_task;
using vostrek::app_server::testing::graph_control_token;
using vostrek::app_server::testing::GraphServerProcess;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedHarness;
namespace routes = vostrek::testing::harness_routes;
using Json = nlohmann::json;

// Must agree with the 12 in both_calls and with the threadId in the text that bind_fresh_token
// posts; a new value has to be put in all three places.
constexpr std::int64_t thread_id = 12;
// The calls of a run that gets as far as the completion, in order. A run whose session is refused
// leaves the first one alone.
const std::vector<std::string> both_calls = {"POST /sessions", "POST /sessions/12/complete"};

// One graph server for the suite; each test makes its own interaction and
// binds its own token to it.
class HarnessCompletion : public ::testing::Test {
 protected:
  // Called once before the first test of the suite. The suite owns the process through this raw
  // pointer until TearDownTestSuite deletes it, so tests share its graph and must not count on an
  // empty one.
  static void SetUpTestSuite() { graph_ = new GraphServerProcess({}); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  // Port 0 is taken as a server that did not come up, and its standard error is printed. A fatal
  // failure here, also one inside bind_fresh_token, makes GoogleTest skip the test body, so tests
  // can take client, node and token as ready.
  void SetUp() override {
    ASSERT_NE(graph_->port(), 0) << graph_->standard_error();
    client = harness_client(harness, graph_url(), std::string(graph_control_token));
    bind_fresh_token();
  }

  // A new interaction with a token bound to it.
  void bind_fresh_token() {
    // The token is bound by a second request instead of coming from this one, so its text is
    // chosen here and stays known to token_works after the run.
    const auto created = graph_->control("POST", "/api/control/interactions",
                                         R"({"projectId":7,"threadId":12,"text":"Explain","mintCapability":false})");
    ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "no answer");
    // The server picks the id. Node 41, for example, gives the token "agent-token-41", so separate
    // interactions get separate tokens. An answer without the id makes at() throw and fails the
    // test.
    node = Json::parse(created->body).at("/node/id"_json_pointer).get<std::int64_t>();
    token = "agent-token-" + std::to_string(node);
    const auto minted =
        graph_->control("POST", "/api/control/capabilities", Json{{"node", node}, {"graphToken", token}}.dump());
    ASSERT_TRUE(minted && minted->status == 200) << (minted ? minted->body : "no answer");
    // Without this check, a later EXPECT_FALSE(token_works()) would also hold for a token that had
    // never worked, and would prove nothing about revocation.
    ASSERT_TRUE(token_works()) << "the token must open the graph routes before the run";
  }

  // The slash at the end is wanted: the handover test checks that the harness is sent the address
  // without it.
  std::string graph_url() const { return "http://127.0.0.1:" + std::to_string(graph_->port()) + "/"; }

  // Whether the run's token still opens a graph write route.
  bool token_works() {
    // A successful probe really writes a node. The counter keeps the keys within a test apart:
    // binding the token sends "probe-1", and the check after the run sends "probe-2". A request
    // that gets no answer counts as a token that does not work, just like a refusal.
    const auto answer = graph_->call("POST", "/api/graph/nodes", token,
                                     Json{{"clientKey", "probe-" + std::to_string(++probes_)},
                                          {"kind", "concept"},
                                          {"icon", "box"},
                                          {"title", "Probe"},
                                          {"detail", "A probe node."}}
                                         .dump());
    return answer && answer->status == 200;
  }

  // Builds by hand what preparing an interaction would yield. It reads the current node, token and
  // client, so call it after bind_fresh_token and after any change of client. The digests are
  // fixed texts that the handover test expects back unchanged.
  runtime::PreparedInteraction prepared(const std::string& configuration = "codex-default") const {
    runtime::PreparedInteraction out;
    out.graph_node_id = vostrek::graph::NodeId::unchecked(node);
    out.graph_token = token;
    out.harness_configuration_name = configuration;
    out.harness_configuration_digest = "sha256:cfg";
    out.permission_profile_id = "ask";
    out.effective_execution_digest = "sha256:effective";
    // at() throws for a name that the client's catalog lacks, so a mistyped configuration fails
    // here and not somewhere inside the run.
    out.harness_configuration = client.catalog->configurations.at(configuration).configuration;
    out.effective_permission_receipt = runtime::EffectivePermissionReceipt::of(profile);
    return out;
  }

  // The result points at the fixture's profile and does not own it, so it must not outlive the
  // test object.
  runtime::InteractionPreparationRequest request() const {
    runtime::InteractionPreparationRequest out;
    out.thread_id = thread_id;
    out.text = "Explain";
    out.harness_configuration_name = "codex-default";
    out.permission_profile = &profile;
    out.working_directory = "/work/project";
    out.product_interaction_id = 33;
    out.interaction_id = 33;
    return out;
  }

  // Gives JSON null unless exactly one completion was recorded, and a discarded value if its body
  // does not parse. Calling at() on either throws, so a test that reads a field fails instead of
  // passing on the wrong request. Tests that complete more than once read the requests themselves.
  Json completion_body() const {
    const auto seen = harness.requests(routes::complete);
    if (seen.size() != 1) return nullptr;
    return Json::parse(seen[0].body, nullptr, false);
  }

  static GraphServerProcess* graph_;
  // Declared before client, which is set up against it, so that client is destroyed first.
  ScriptedHarness harness;
  runtime::RuntimeClient client;
  vostrek::app_server::permissions::PermissionProfile profile{
      .id = "ask", .label = "Ask", .authority = "ask", .reviewer = "user"};
  std::int64_t node = 0;
  std::string token;

 private:
  int probes_ = 0;
};

GraphServerProcess* HarnessCompletion::graph_ = nullptr;

// The full handover, with every optional part of the request except the broker filled in, so that
// the fields which are renamed, dropped or sent as null can be checked in one body.
TEST_F(HarnessCompletion, TheRunIsHandedOverAndItsTokenRevokedAfterwards) {
  harness.on(routes::complete, ScriptedAnswer::json(200, R"({"output":{"summary":"done"},"usage":{"tokens":3}})"));
  const product::ExecutionModelSelection selection{.family_id = product::ModelFamilyId::unchecked(4),
                                                   .provider_id = product::ProviderId("openai"),
                                                   .adapter_id = "codex-subscription",
                                                   .access_contract = "managed-runtime@1",
                                                   .model_id = "gpt-5"};
  // model_rules is left unset on purpose: the body must still carry the key, with null as its
  // value.
  const product::ExecutionHarnessPolicy policy{.configuration_revision = 2,
                                               .configuration_digest = "sha256:cfg",
                                               .model_rules = std::nullopt,
                                               .execution_access_contracts = {"managed-runtime@1"}};
  const product::ExecutionModelPlan plan{.schema_version = 1,
                                         .family_id = product::ModelFamilyId::unchecked(4),
                                         .family_revision = 3,
                                         .orchestrator = {.roles = std::nullopt,
                                                          .provider_id = selection.provider_id,
                                                          .adapter_id = selection.adapter_id,
                                                          .access_contract = selection.access_contract,
                                                          .model_id = selection.model_id},
                                         .roster = {}};
  auto run = prepared();
  run.model_selection = selection;
  auto asked = request();
  asked.execution_lease_id = "lease-1";
  asked.attempt_admission_id = "attempt-9";
  // The plan and policy are passed as pointers to locals of this test, which live until run_task
  // has returned.
  asked.model_plan = &plan;
  asked.harness_policy = &policy;

  const auto completion = run_task(runtime::complete_prepared(client, run, asked, std::nullopt));
  // The ASSERT has to come first, since the lines after it dereference completion.
  ASSERT_TRUE(completion) << completion.error().to_string();
  EXPECT_EQ(completion->output.value(), Json::parse(R"({"summary":"done"})"));
  EXPECT_EQ(completion->graph_node_id.value(), node);
  EXPECT_EQ(completion->harness_configuration_name, "codex-default");
  EXPECT_EQ(completion->harness_configuration_digest, "sha256:cfg");
  EXPECT_EQ(completion->permission_profile_id, "ask");
  EXPECT_EQ(completion->effective_execution_digest, "sha256:effective");
  EXPECT_EQ(completion->permission_receipt, runtime::EffectivePermissionReceipt::of(profile));
  // The run succeeded, so a token that no longer works shows that revocation also follows a good
  // outcome.
  EXPECT_FALSE(token_works());

  EXPECT_EQ(harness_calls(harness), both_calls);
  // The session is opened before the completion and has a body of its own: thread, profile,
  // directory and configuration travel here.
  const Json session = Json::parse(harness.requests(routes::open_session).at(0).body);
  EXPECT_EQ(session.at("threadId"), thread_id);
  EXPECT_EQ(session.at("permissionProfileId"), "ask");
  EXPECT_EQ(session.at("workingDirectory"), "/work/project");
  EXPECT_EQ(session.at("configuration").at("name"), "codex-default");

  const Json body = completion_body();
  EXPECT_EQ(body.at("interactionId"), 33);
  // The base URL without its trailing "/".
  EXPECT_EQ(body.at("graph"),
            (Json{{"url", graph_url().substr(0, graph_url().size() - 1)}, {"token", token}, {"nodeId", node}}));
  EXPECT_EQ(body.at("traceContext"), (Json{{"productInteractionId", 33}}));
  // The access contract is not the harness's business.
  EXPECT_EQ(body.at("model"),
            (Json{{"providerId", "openai"}, {"adapterId", "codex-subscription"}, {"modelId", "gpt-5"}}));
  EXPECT_EQ(body.at("executionLeaseId"), "lease-1");
  EXPECT_EQ(body.at("attemptAdmissionId"), "attempt-9");
  // The plan was built with schema_version 1, yet the harness must not be sent it. A missing
  // modelPlan would make at() throw, so this cannot pass just because the plan was left out.
  EXPECT_FALSE(body.at("modelPlan").contains("schemaVersion"));
  EXPECT_EQ(body.at("harnessPolicy").at("modelRules"), nullptr);
  EXPECT_FALSE(body.contains("completionBroker"));
}

// An option that is not set must leave its key out of the body altogether. Each case starts from
// the plain request and run, changes one thing, and compares the whole traceContext, so a stray
// key fails as well as a missing one.
TEST_F(HarnessCompletion, TheBodyCarriesOnlyWhatTheRunHas) {
  // The first entry has no response layer, and its JSON must then lack responseLayerId instead of
  // holding null. The cases keep a span over this vector, so it has to outlive them.
  const std::vector<product::ThreadHistoryEntry> history = {{.interaction_node_id = 5},
                                                            {.interaction_node_id = 6, .response_layer_id = 7}};
  struct Case {
    const char* name;
    // Takes both objects because the options are split between them: history and icon eligibility
    // sit in the request, the presentation version in the prepared run.
    std::function<void(runtime::InteractionPreparationRequest&, runtime::PreparedInteraction&)> edit;
    Json trace;
  };
  // Note the difference between no history and an empty one: the first case expects no
  // threadHistory key, the third expects the key with [].
  const std::vector<Case> cases = {
      {"nothing optional", [](auto&, auto&) {}, Json{{"productInteractionId", 33}}},
      {"eligible for the thread icon", [](auto& r, auto&) { r.thread_icon_selection_eligible = true; },
       Json{{"productInteractionId", 33}, {"threadIconSelection", {{"eligible", true}}}}},
      {"an empty history", [](auto& r, auto&) { r.thread_history = std::span<const product::ThreadHistoryEntry>(); },
       Json{{"productInteractionId", 33}, {"threadHistory", Json::array()}}},
      {"a history", [&history](auto& r, auto&) { r.thread_history = std::span(history); },
       Json::parse(R"({"productInteractionId":33,"threadHistory":[{"interactionNodeId":5},)"
                   R"({"interactionNodeId":6,"responseLayerId":7}]})")},
      {"a pinned presentation version",
       [](auto&, auto& p) {
         p.personal_presentation_version_key = "personal-presentation-v1";
         p.personal_presentation_version_id = vostrek::graph::NodeId::unchecked(41);
       },
       Json{{"productInteractionId", 33},
            {"personalPresentationVersionId", 41},
            {"personalPresentationVersionKey", "personal-presentation-v1"}}},
  };
  // The token is bound once in SetUp and not renewed here, so from the second case on the run
  // carries a token that an earlier completion has already revoked. The completion must succeed
  // all the same.
  for (const auto& c : cases) {
    harness.reset(routes::complete);
    harness.on(routes::complete, ScriptedAnswer::json(200, R"({"output":1})"));
    auto asked = request();
    auto run = prepared();
    c.edit(asked, run);
    // The harness is shared by the cases, so the new request is recognised as one more than before
    // and read from the back of the list.
    const auto before = harness.requests(routes::complete).size();
    const auto completion = run_task(runtime::complete_prepared(client, run, asked, std::nullopt));
    ASSERT_TRUE(completion) << c.name << ": " << completion.error().to_string();
    const auto seen = harness.requests(routes::complete);
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const Json body = Json::parse(seen.back().body);
    EXPECT_EQ(body.at("traceContext"), c.trace) << c.name;
    // Nothing the run does not have: no model, lease, admission, plan,
    // policy or broker.
    EXPECT_EQ(body.size(), 3U) << c.name << ": " << body.dump();
  }
}

// The accepted counterpart of the next test: the feature is on, the configuration allows agent
// authoring, and the broker given as the last argument reaches the harness as completionBroker.
TEST_F(HarnessCompletion, AgentAuthoredCompletionSendsTheBroker) {
  client.temporal_features.provider_recursion = true;
  harness.on(routes::complete, ScriptedAnswer::json(200, R"({"output":"authored"})"));
  const auto completion = run_task(runtime::complete_prepared(
      client, prepared("codex-agent"), request(),
      runtime::CompletionBroker{.url = "http://127.0.0.1:4100/broker", .token = "broker-token"}));
  ASSERT_TRUE(completion) << completion.error().to_string();
  EXPECT_EQ(completion_body().at("completionBroker"),
            (Json{{"url", "http://127.0.0.1:4100/broker"}, {"token", "broker-token"}}));
  EXPECT_FALSE(token_works());
}

// Passing a broker asks for agent authoring, which needs three things together: the feature, a
// complete section in the configuration, and agent authoring switched on in that section. Each
// case takes away one of them and keeps the others.
TEST_F(HarnessCompletion, AgentAuthoredCompletionNeedsTheFeatureAndTheConfiguration) {
  struct Case {
    const char* name;
    bool provider_recursion;
    std::string configuration;
    std::optional<bool> agent_authored;  // replaces the configuration's "complete" when set
  };
  const std::vector<Case> cases = {
      {"provider recursion off", false, "codex-agent", std::nullopt},
      {"a configuration without complete", true, "codex-default", std::nullopt},
      {"complete without agent authoring", true, "codex-agent", false},
  };
  for (const auto& c : cases) {
    client.temporal_features.provider_recursion = c.provider_recursion;
    auto run = prepared(c.configuration);
    // Changes the copy held by this run and not the catalog. With false, the section exists but
    // forbids agent authoring, which is a different case from having no section.
    if (c.agent_authored) run.harness_configuration.complete = runtime::HarnessCompleteConfiguration{*c.agent_authored};
    const auto completion = run_task(runtime::complete_prepared(
        client, run, request(), runtime::CompletionBroker{.url = "http://127.0.0.1:4100/broker", .token = "t"}));
    // The refusal comes before a session is opened, which is why the harness has seen no request
    // on any route and the token survives. That also lets the three cases share one token.
    ASSERT_FALSE(completion) << c.name;
    EXPECT_EQ(completion.error().to_string(),
              "runtime configuration error: harness configuration does not allow agent-authored Complete")
        << c.name;
    EXPECT_TRUE(harness.requests().empty()) << c.name;
    EXPECT_TRUE(token_works()) << c.name << ": nothing may be revoked before the run is handed over";
  }
}

// Once the run has gone to the harness, a failure at any step is wrapped with the node id and the
// token is revoked, unlike the early refusal in the test above.
TEST_F(HarnessCompletion, FailuresNameTheNodeAndStillRevokeTheToken) {
  struct Case {
    const char* name;
    // When unset, the harness opens the session with its own default answer, as it does in the
    // other tests.
    std::optional<ScriptedAnswer> session;
    ScriptedAnswer complete;
    std::vector<std::string> calls;
    std::string inner;  // the wrapped error's text starts so
  };
  // The first case's completion answer is never fetched, because the run stops at the session. The
  // second shows that success means exactly 200: a 201 fails even though its body holds a usable
  // output.
  const std::vector<Case> cases = {
      {"session refused",
       ScriptedAnswer::json(500, R"({"error":"down"})"),
       ScriptedAnswer::json(200, "{}"),
       {"POST /sessions"},
       R"(runtime request failed with HTTP 500: {"error":"down"})"},
      {"completion answered 201", std::nullopt, ScriptedAnswer::json(201, R"({"output":1})"), both_calls,
       R"(runtime request failed with HTTP 201: {"output":1})"},
      {"an answer without output", std::nullopt, ScriptedAnswer::json(200, R"({"result":1})"), both_calls,
       "missing field `output`"},
      {"an answer that is not JSON", std::nullopt, ScriptedAnswer::text(200, "done"), both_calls,
       "runtime successful response body could not be decoded: "},
  };
  for (const auto& c : cases) {
    // The previous case has revoked its token, so the check at the end of this one needs a new
    // token to start from. It also changes node, which the expected texts below read.
    bind_fresh_token();
    // A new harness per case starts with an empty record, so the calls can be compared exactly.
    // The client has to be rebuilt with it, and before prepared() reads the catalog.
    ScriptedHarness fresh;
    client = harness_client(fresh, graph_url(), std::string(graph_control_token));
    if (c.session) fresh.on(routes::open_session, *c.session);
    fresh.on(routes::complete, c.complete);
    const auto completion = run_task(runtime::complete_prepared(client, prepared(), request(), std::nullopt));
    ASSERT_FALSE(completion) << c.name;
    EXPECT_EQ(completion.error().graph_node_id(), node) << c.name;
    // get_if gives null when the error is of another kind, so the pointer is checked before the
    // wrapped error is read through it.
    const auto* wrapped = completion.error().get_if<runtime::RuntimeError::Completion>();
    ASSERT_NE(wrapped, nullptr) << c.name << ": " << completion.error().to_string();
    // Compared by its start, because a decoding failure goes on with text that depends on the
    // parser.
    EXPECT_TRUE(wrapped->operation->to_string().starts_with(c.inner))
        << c.name << ": " << completion.error().to_string();
    // The outer text puts the node in front of the inner one. For node 5 and an answer without
    // output it begins "runtime completion for graph node 5 failed: missing field `output`".
    EXPECT_TRUE(completion.error().to_string().starts_with("runtime completion for graph node " + std::to_string(node) +
                                                           " failed: " + c.inner))
        << c.name;
    EXPECT_EQ(harness_calls(fresh), c.calls) << c.name;
    // Holds for the refused session too, where the harness was never sent the token in a
    // completion.
    EXPECT_FALSE(token_works()) << c.name;
  }
}

// A null output is a valid result, unlike a missing output key, which the test above expects to
// fail. An array is read by position, so ["positional"] gives the string "positional" as the
// output.
TEST_F(HarnessCompletion, OutputMayBeNullOrCarriedPositionally) {
  struct Case {
    const char* answer;
    Json output;
  };
  const std::vector<Case> cases = {{R"({"output":null})", nullptr}, {R"(["positional"])", "positional"}};
  for (const auto& c : cases) {
    harness.reset(routes::complete);
    harness.on(routes::complete, ScriptedAnswer::json(200, c.answer));
    const auto completion = run_task(runtime::complete_prepared(client, prepared(), request(), std::nullopt));
    ASSERT_TRUE(completion) << c.answer << ": " << completion.error().to_string();
    EXPECT_EQ(completion->output.value(), c.output) << c.answer;
  }
}

// Starts one call and waits on it twice, first with a limit and then without. The run is taken by
// value and moved into the call, while the other arguments are references that must stay alive
// until the coroutine has ended. first stays empty if the limit passes; second is filled either
// way.
boost::asio::awaitable<void> wait_twice(const runtime::RuntimeClient& client, runtime::PreparedInteraction run,
                                        const runtime::InteractionPreparationRequest& asked,
                                        std::optional<runtime::InFlightCompletion::Result>& first,
                                        std::optional<runtime::InFlightCompletion::Result>& second) {
  auto starting = runtime::InFlightCompletion::start(client, std::move(run), asked, std::nullopt);
  const auto call = co_await std::move(starting);
  // An upper bound and not a delay: the wait ends as soon as the result is there. Running out
  // gives an empty value, which is different from a completion that failed.
  auto bounded = call.wait_for(std::chrono::seconds(30));
  auto early = co_await std::move(bounded);
  if (early) first.emplace(std::move(*early));
  auto unbounded = call.wait();
  second.emplace(co_await std::move(unbounded));
}

// Two waits must yield equal outputs from a single completion request, so waiting neither uses up
// the result nor starts the run again.
TEST_F(HarnessCompletion, AnInFlightCallGivesItsResultToEveryWait) {
  harness.on(routes::complete, ScriptedAnswer::json(200, R"({"output":"in flight"})"));
  const auto asked = request();
  // These and asked are used by reference inside the coroutine, so they have to live until
  // io.run() returns.
  std::optional<runtime::InFlightCompletion::Result> first, second;
  boost::asio::io_context io;
  vostrek::testing::spawn(io, [&]() { return wait_twice(client, prepared(), asked, first, second); });
  io.run();
  // Tells two failures apart: an empty first means the bounded wait ran out, while an engaged one
  // may still hold the run's error.
  ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "the bounded wait ran out");
  EXPECT_EQ((*first)->output.value(), "in flight");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->output.value(), "in flight");
  EXPECT_EQ(harness.requests(routes::complete).size(), 1U);
  EXPECT_FALSE(token_works());
}

TEST_F(HarnessCompletion, AWaitThatRunsOutLeavesTheCallGoingToItsEnd) {
  // Held by pointer so that the coroutine can destroy it in the middle of the run, which is what
  // ends the hung completion.
  auto hanging = std::make_unique<ScriptedHarness>();
  hanging->on(routes::complete, ScriptedAnswer::hung());
  client = harness_client(*hanging, graph_url(), std::string(graph_control_token));
  const auto asked = request();
  std::optional<runtime::InFlightCompletion::Result> early, last;
  bool ran_out = false;
  boost::asio::io_context io;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto starting = runtime::InFlightCompletion::start(client, prepared(), asked, std::nullopt);
    const auto call = co_await std::move(starting);
    // The harness never answers the completion, so no result can arrive within the 50 ms and this
    // wait has to come back empty.
    auto bounded = call.wait_for(std::chrono::milliseconds(50));
    auto first = co_await std::move(bounded);
    ran_out = !first;
    // The harness holds the completion; once it goes away the call fails.
    while (hanging->requests(routes::complete).empty())
      co_await vostrek::testing::sleep_for(std::chrono::milliseconds(10));
    // The loop above first makes sure that the completion request has arrived. Without it the
    // harness could vanish while the session was still being opened, and a different step would
    // fail. Sleeping between looks lets the io_context carry the call forward meanwhile.
    hanging.reset();
    auto unbounded = call.wait();
    // This wait is on the same call whose first wait ran out; it still gets a result, here the
    // error caused by the harness going away.
    last.emplace(co_await std::move(unbounded));
  });
  io.run();
  EXPECT_TRUE(ran_out);
  ASSERT_TRUE(last);
  ASSERT_FALSE(*last);
  EXPECT_EQ(last->error().graph_node_id(), node);
  EXPECT_FALSE(token_works()) << "the call revokes its token when it ends, also after a wait ran out";
}

// Against a graph server that is not there the revocation fails after its
// four attempts, and the error says so whatever the harness answered.
TEST(HarnessCompletionRevocation, AFailedRevocationIsReportedWithTheRunsOutcome) {
  // This test needs no fixture, as nothing here talks to a graph server; the run and request are
  // therefore built by hand below, with node 77.
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> complete;  // none: the harness completes
    std::string expected_start;
  };
  const std::string node_text = "runtime completion for graph node 77 failed: ";
  // A completed run is also reported as failed when its token cannot be revoked, so the output
  // "kept?" is not returned; the text after the node is then the revocation's own. For a refused
  // run the harness error comes first, then "; " and the revocation error. Both end in connection
  // text that varies, so the starts are compared.
  const std::vector<Case> cases = {
      {"completed", std::nullopt, node_text},
      {"refused", ScriptedAnswer::json(409, R"({"error":"busy"})"),
       node_text + R"(runtime completion failed: runtime request failed with HTTP 409: {"error":"busy"}; )"
                   "graph capability revocation also failed: "},
  };
  for (const auto& c : cases) {
    ScriptedHarness harness;
    harness.on(routes::complete, c.complete ? *c.complete : ScriptedAnswer::json(200, R"({"output":"kept?"})"));
    // A port with no listener makes the revocation requests fail, while the harness calls still
    // get their answers.
    auto client = harness_client(harness, "http://127.0.0.1:" + std::to_string(vostrek::testing::unused_port()) + "/",
                                 "graph-control-token");
    runtime::PreparedInteraction run;
    run.graph_node_id = vostrek::graph::NodeId::unchecked(77);
    run.graph_token = "agent-token-77";
    run.harness_configuration_name = "codex-default";
    run.harness_configuration = client.catalog->configurations.at("codex-default").configuration;
    vostrek::app_server::permissions::PermissionProfile profile{
        .id = "ask", .label = "Ask", .authority = "ask", .reviewer = "user"};
    runtime::InteractionPreparationRequest asked;
    asked.thread_id = thread_id;
    asked.permission_profile = &profile;
    const auto completion = run_task(runtime::complete_prepared(client, run, asked, std::nullopt));
    ASSERT_FALSE(completion) << c.name;
    EXPECT_TRUE(completion.error().to_string().starts_with(c.expected_start))
        << c.name << ": " << completion.error().to_string();
    EXPECT_EQ(completion.error().graph_node_id(), 77) << c.name;
    const auto* wrapped = completion.error().get_if<runtime::RuntimeError::Completion>();
    ASSERT_NE(wrapped, nullptr) << c.name;
    // The revocation's own failure, or the pair of both.
    if (c.complete) {
      // Both the run and the revocation failed, so the wrapped error is the kind that holds the
      // two together.
      EXPECT_NE(wrapped->operation->get_if<runtime::RuntimeError::Cleanup>(), nullptr) << c.name;
    } else {
      // Here the revocation alone failed. Its error is of the Http kind even though no response
      // came back.
      EXPECT_NE(wrapped->operation->get_if<runtime::RuntimeError::Http>(), nullptr) << c.name;
    }
  }
}

}  // namespace runtime_harness_completion_test
