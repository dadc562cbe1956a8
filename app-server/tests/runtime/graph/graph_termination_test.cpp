// Ending a graph completion by operation key against the real graph server:
// the requests a stop sends and what its repeat sends, and the refusals of
// a completion that ended otherwise (scripted through the forwarder where
// the real server cannot be brought into that state).
#include "app_server/runtime/graph/graph_termination.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_server/runtime/runtime_client.h"
#include "graph/model/current.h"
#include "runtime/graph/presentation_graph_fixture.h"
#include "support/json/record.h"

namespace vostrek::app_server::runtime {
namespace graph_termination_test {

using presentation_fixture::Graph;
using presentation_fixture::Json;
using presentation_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// In these patterns {id} stands for the node id, so one route matches the requests of all nodes a
// test creates. Tests that reuse one graph must therefore take the last request or count
// differences.
const ScriptedRoute current_route{"GET", "/api/control/interactions/{id}/current"};
const ScriptedRoute receipts_route{"POST", "/api/control/interactions/{id}/current/receipts"};
const ScriptedRoute transitions_route{"POST", "/api/control/interactions/{id}/current/transitions"};

// The transition a stop is expected to send. Its reason is part of the digest, so it must match
// the text the client puts in the request.
const graph::CurrentTransition user_stop = graph::current_transition::Stop{"cancelled_by_user"};

// The digest takes the expected revision as well as the transition. Pass the revision the request
// was made against, not the one it produced: 0 for a fresh node whose stop lands as revision 1.
std::string digest_of(std::uint64_t revision, const graph::CurrentTransition& transition) {
  return *graph::current_transition_request_digest(revision, transition);
}

// Json::at throws when a member is missing, so a creation that failed ends the test here and does
// not yield a made-up id.
graph::NodeId node_of(const Json& created) {
  return graph::NodeId::unchecked(created.at("node").at("id").get<std::int64_t>());
}

TEST(GraphTermination, StopSendsThreeRequestsAndItsRepeatOnlyFindsTheReceipt) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto node = node_of(graph.create_interaction());

  // A first stop reads the state, asks for a receipt under its key, finds none and then sends the
  // transition. The fresh completion stands at revision 0, so the landed transition makes it 1.
  auto first = run(stop_graph_completion(graph.client, node, "stop-1"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->lifecycle, graph::CompletionLifecycle::stopped);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->operation_key, "stop-1");
  EXPECT_EQ(first->request_digest, digest_of(0, user_stop));

  const auto path = "/api/control/interactions/" + node.to_string() + "/current";
  EXPECT_EQ(graph.seen(),
            (std::vector<std::string>{"GET " + path, "POST " + path + "/receipts", "POST " + path + "/transitions"}));
  // Index 0 is the state read, 1 the receipt lookup and 2 the transition; the checks below rely on
  // that order.
  const auto sent = graph.forwarder.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& request : sent) EXPECT_EQ(request.request.bearer, std::string(testing::graph_control_token));
  // A 404 from the lookup is the normal answer for a key that has not been used. The stop goes on
  // to its transition and does not report it as an error.
  EXPECT_EQ(sent[1].upstream_status, 404u);
  EXPECT_EQ(presentation_fixture::body_of(sent[1]),
            (Json{{"operationKey", "stop-1"}, {"requestDigest", digest_of(0, user_stop)}}));
  // The transition as both programs digest it, byte for byte.
  EXPECT_EQ(
      sent[2].request.body,
      R"({"expectedRevision":0,"operationKey":"stop-1","transition":{"kind":"stop","reason":"cancelled_by_user"}})");

  // The completion is now terminal at head revision 1, so the client looks for the receipt of the
  // transition made against 1 - 1 = 0. It finds the first stop's receipt and has nothing left to
  // land.
  auto repeat = run(stop_graph_completion(graph.client, node, "stop-1"));
  ASSERT_TRUE(repeat) << repeat.error().to_string();
  EXPECT_EQ(*repeat, *first);
  const auto all = graph.forwarder.requests();
  // Three requests from the first stop and two from its repeat: there is no second transition.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].request.method + " " + all[3].request.path, "GET " + path);
  EXPECT_EQ(all[4].request.path, path + "/receipts");
  EXPECT_EQ(all[4].upstream_status, 200u);
  // The digest of the revision the stop landed on, not of the new head.
  EXPECT_EQ(presentation_fixture::body_of(all[4]).at("requestDigest"), digest_of(0, user_stop));
}

TEST(GraphTermination, LandsTheCallersTransitionOnAnActiveCompletion) {
  struct Case {
    const char* name;
    std::function<RuntimeTask<graph::CurrentTransitionReceipt>(const RuntimeClient&, graph::NodeId)> end;
    graph::CompletionLifecycle lifecycle;
    const char* transition;  // as sent
  };
  // All three cases use the key "k" although they send different transitions. That works because
  // each gets its own node, and a key is matched within one completion.
  const std::vector<Case> cases = {
      {"stop", [](const RuntimeClient& c, graph::NodeId n) { return stop_graph_completion(c, n, "k"); },
       graph::CompletionLifecycle::stopped, R"({"kind":"stop","reason":"cancelled_by_user"})"},
      {"fail with the caller's reason",
       [](const RuntimeClient& c, graph::NodeId n) { return fail_graph_completion(c, n, "k", "execution"); },
       graph::CompletionLifecycle::failed, R"({"kind":"fail","reason":"execution"})"},
      {"terminate with a given fail",
       [](const RuntimeClient& c, graph::NodeId n) {
         return terminate_graph_completion(c, n, "k", graph::current_transition::Fail{"transport"});
       },
       graph::CompletionLifecycle::failed, R"({"kind":"fail","reason":"transport"})"},
  };
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = node_of(graph.create_interaction());
    auto receipt = run(c.end(graph.client, node));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->lifecycle, c.lifecycle);
    EXPECT_EQ(receipt->completion_id, node);
    // The list still holds the transitions of earlier cases, hence the use of the last one below.
    const auto landed = graph.forwarder.requests(transitions_route);
    ASSERT_FALSE(landed.empty());
    EXPECT_EQ(presentation_fixture::body_of(landed.back()).at("transition"), presentation_fixture::parse(c.transition));
    // Reads the state back from the graph server, so the receipt is not the sole witness that the
    // transition landed. One landed transition takes a fresh completion from revision 0 to 1.
    auto state = run(completion_current(graph.client, node));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->lifecycle, c.lifecycle);
    EXPECT_EQ(state->head_revision, 1u);
  }
}

TEST(GraphTermination, AnEmptyFailReasonIsSentAsItIsAndTheRefusalPassedOn) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto node = node_of(graph.create_interaction());
  // Refusing it is the graph server's call: its refusal comes back as it is.
  auto ended = run(fail_graph_completion(graph.client, node, "empty", ""));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().remote_status(), 422) << ended.error().to_string();
  ASSERT_NE(ended.error().remote_body(), nullptr);
  EXPECT_EQ(ended.error().remote_body()->at("error").at("code"), "invalid_terminal_reason");
  const auto landed = graph.forwarder.requests(transitions_route);
  // The empty reason went out once and unchanged. The client neither replaced it nor sent the
  // refused transition again.
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(presentation_fixture::body_of(landed[0]).at("transition"), (Json{{"kind", "fail"}, {"reason", ""}}));
}

// What each refusal gives, and that nothing is landed after it.
TEST(GraphTermination, RefusesWithoutLandingASecondTransition) {
  struct Case {
    const char* name;
    // Brings the completion (or the forwarder) into the case's state.
    std::function<void(Graph&, graph::NodeId)> arrange;
    std::function<RuntimeTask<graph::CurrentTransitionReceipt>(const RuntimeClient&, graph::NodeId)> end;
    std::string expected;  // the error's display text; {} is the node id
    std::size_t receipt_lookups;
    std::size_t transitions;  // sent by the call itself
  };
  // ASSERT_TRUE needs a function that returns void, and when it fails it leaves this lambda only,
  // not the test that called it.
  const auto stopped_by_user = [](Graph& g, graph::NodeId n) {
    ASSERT_TRUE(run(stop_graph_completion(g.client, n, "user-stop")));
  };
  // Route and answer are captured by value, because the returned function runs long after this
  // call's arguments are gone.
  const auto script = [](const ScriptedRoute& route, ScriptedAnswer answer) {
    return [route, answer](Graph& g, graph::NodeId) { g.forwarder.on(route, answer); };
  };
  // The counts tell how far a call gets. A bad state read, or a terminal state at revision 0 with
  // no earlier revision to look up, stops it before the lookup. A lookup that finds nothing leads
  // to a transition only while the completion is active; after the user's stop it is an error. A
  // key that exists with another digest gives 409, and neither a 500 nor an unreadable receipt is
  // taken to mean "no receipt".
  const std::vector<Case> cases = {
      {"a fail after the user stopped it", stopped_by_user,
       [](const RuntimeClient& c, graph::NodeId n) { return fail_graph_completion(c, n, "fail-1", "execution"); },
       "runtime protocol error: completion {} is already terminal without the expected failure receipt", 1, 0},
      {"the stop's key reused for a fail (another digest)", stopped_by_user,
       [](const RuntimeClient& c, graph::NodeId n) { return fail_graph_completion(c, n, "user-stop", "x"); },
       "runtime request failed with HTTP 409", 1, 0},
      {"terminal at head revision 0",
       script(current_route, ScriptedAnswer::json(200, R"({"completionId":1,"lifecycle":"stopped","headRevision":0,)"
                                                       R"("temporalFeatures":{"configVersion":1,"schemaRead":true,)"
                                                       R"("rootCurrentWrite":false,"projectionUi":false,)"
                                                       R"("invokeResolution":false,"providerRecursion":false}})")),
       [](const RuntimeClient& c, graph::NodeId n) { return stop_graph_completion(c, n, "stop-0"); },
       "runtime protocol error: terminal completion {} has no transition revision", 0, 0},
      {"a state that is no completion state", script(current_route, ScriptedAnswer::json(200, "{}")),
       [](const RuntimeClient& c, graph::NodeId n) { return stop_graph_completion(c, n, "stop-j"); }, "missing field",
       0, 0},
      {"the state read refused", script(current_route, ScriptedAnswer::json(404, R"({"error":{"code":"not_found"}})")),
       [](const RuntimeClient& c, graph::NodeId n) { return stop_graph_completion(c, n, "stop-r"); },
       "runtime request failed with HTTP 404", 0, 0},
      {"a receipt lookup refused otherwise",
       script(receipts_route, ScriptedAnswer::json(500, R"({"error":{"code":"internal"}})")),
       [](const RuntimeClient& c, graph::NodeId n) { return stop_graph_completion(c, n, "stop-5"); },
       "runtime request failed with HTTP 500", 1, 0},
      {"a receipt answer that is no receipt", script(receipts_route, ScriptedAnswer::json(200, "{}")),
       [](const RuntimeClient& c, graph::NodeId n) { return stop_graph_completion(c, n, "stop-b"); }, "missing field",
       1, 0},
  };
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = node_of(graph.create_interaction());
    c.arrange(graph, node);
    // Counted after arranging, because the user's stop sends a lookup and a transition of its own,
    // and earlier cases have left theirs too.
    const auto lookups_before = graph.forwarder.requests(receipts_route).size();
    const auto transitions_before = graph.forwarder.requests(transitions_route).size();

    auto ended = run(c.end(graph.client, node));
    // Without the resets a scripted answer would still be in force for the next case, which needs
    // the real server's state or receipts.
    graph.forwarder.reset(current_route);
    graph.forwarder.reset(receipts_route);
    ASSERT_FALSE(ended);
    std::string expected = c.expected;
    // Puts the node id in place of the two characters {}, so for node 12 the text reads
    // "completion 12 is already terminal". Texts without the mark stay as they are.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, node.to_string());
    EXPECT_NE(ended.error().to_string().find(expected), std::string::npos) << ended.error().to_string();
    EXPECT_EQ(graph.forwarder.requests(receipts_route).size() - lookups_before, c.receipt_lookups);
    EXPECT_EQ(graph.forwarder.requests(transitions_route).size() - transitions_before, c.transitions);
  }
}

TEST(GraphTermination, ATransitionRefusedBecauseTheRevisionMovedOnIsNotRetried) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto node = node_of(graph.create_interaction());
  // The state read answers a head the completion never reached.
  graph.forwarder.rewrite(current_route, [](const auto&, ScriptedAnswer real) {
    auto state = presentation_fixture::parse(real.body);
    state["headRevision"] = 5;
    real.body = state.dump();
    return real;
  });
  // The rewritten state still says the completion is active, so the stop passes the lookup and
  // sends a transition that expects revision 5. The real head is 0, and the server refuses it.
  auto ended = run(stop_graph_completion(graph.client, node, "stale"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().remote_status().has_value()) << ended.error().to_string();
  const auto landed = graph.forwarder.requests(transitions_route);
  // One transition only: the client does not read the state again and try with a newer revision.
  // Lookup and transition both use the revision 5 that was read.
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(presentation_fixture::body_of(landed[0]).at("expectedRevision"), 5);
  EXPECT_EQ(presentation_fixture::body_of(graph.forwarder.requests(receipts_route)[0]).at("requestDigest"),
            digest_of(5, user_stop));
}

TEST(GraphTermination, TwoCallersEndingWithOneKeyGetOneReceipt) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto node = node_of(graph.create_interaction());
  // Both stops must be in flight together, so they share one io_context instead of going through
  // the run helper one after the other. A single thread runs it, so the callers take turns at
  // their co_awaits and the vector needs no lock.
  boost::asio::io_context io;
  std::vector<RuntimeResult<graph::CurrentTransitionReceipt>> results;
  for (int i = 0; i < 2; ++i) {
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      results.push_back(co_await stop_graph_completion(graph.client, node, "shared-stop"));
    });
  }
  io.run();
  // Results arrive in the order the callers finish, so nothing here says which of them landed the
  // stop. Equal receipts and a head revision of 1, not 2, show that one transition was made for
  // both.
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error().to_string();
  ASSERT_TRUE(results[1]) << results[1].error().to_string();
  EXPECT_EQ(*results[0], *results[1]);
  auto state = run(completion_current(graph.client, node));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->head_revision, 1u);
}

}  // namespace graph_termination_test
}  // namespace vostrek::app_server::runtime
