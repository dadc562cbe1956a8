// Finding an invoked child's interaction node by repeating its creation on
// the real graph server: the same body meets the server's idempotency and
// is answered with the node the invocation made, and nothing is minted.
#include "app_server/runtime/graph/invoked_interaction_lookup.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/graph/presentation_graph_fixture.h"

namespace vostrek::app_server::runtime {
namespace invoked_interaction_lookup_test {

using presentation_fixture::Graph;
using presentation_fixture::Json;
using presentation_fixture::run;

// An accepted interaction of thread 1 whose node offers an invoke action;
// the interaction's node and the action, or none with a failure.
std::optional<std::pair<std::int64_t, std::int64_t>> runner_with_invoke(const Graph& graph) {
  const Json created = graph.create_interaction("Make a runner");
  // A discarded value is how the JSON library marks a failed parse. Reading members from it would
  // throw, so the helper ends here with no result.
  if (created.is_discarded()) return std::nullopt;
  const auto runner = created.at("node").at("id").get<std::int64_t>();
  const auto token = created.at("graphToken").get<std::string>();
  // Requests go straight to the graph server under the interaction's own token, past the
  // forwarder, so the forwarder's log stays free of setup traffic. ADD_FAILURE is used because the
  // ASSERT macros need a function that returns void.
  const auto post = [&](const std::string& route, const Json& body) -> std::optional<Json> {
    const auto answer = graph.server.call("POST", route, token, body.dump());
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << route << ": " << (answer ? answer->body : std::string("no answer"));
      return std::nullopt;
    }
    return Json::parse(answer->body);
  };
  // The order below follows the ids: the layer needs the node's id, and both actions need the
  // layer's id.
  const auto shown =
      post("/api/graph/nodes",
           {{"clientKey", "runner"}, {"kind", "concept"}, {"icon", "box"}, {"title", "Runner"}, {"detail", "Shown."}});
  if (!shown) return std::nullopt;
  const auto node = shown->at("node").at("id").get<std::int64_t>();
  // The nested braces around the placement build an array holding one object, matching the single
  // entry in nodes.
  const auto placed = post(
      "/api/graph/layers",
      {{"clientKey", "run"},
       {"nodes", {node}},
       {"edges", Json::array()},
       {"layout",
        {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", node}, {"x", 0.5}, {"y", 0.5}}}}}}});
  if (!placed) return std::nullopt;
  // The invoke action hangs on the concept node inside the placed layer. Its text is the one that
  // the invocation and the lookup both repeat later.
  const auto called = post("/api/graph/actions", {{"clientKey", "go"},
                                                  {"sourceNodeId", node},
                                                  {"sourceLayerId", placed->at("layer").at("id")},
                                                  {"kind", "invoke"},
                                                  {"label", "Run"},
                                                  {"interactionText", "Run the report"}});
  if (!called) return std::nullopt;
  // The interaction's node gets a navigate action to the layer before it is submitted. The ||
  // sends the submission only once that action was accepted.
  if (!post("/api/graph/actions", {{"clientKey", "root"},
                                   {"sourceNodeId", runner},
                                   {"kind", "navigate"},
                                   {"relation", "expand"},
                                   {"label", "Open"},
                                   {"targetLayerId", placed->at("layer").at("id")}}) ||
      !post("/api/graph/submit", {{"nodeId", runner}})) {
    return std::nullopt;
  }
  // The first id is the interaction's node, not the concept node that carries the action, because
  // an invocation names its source by interaction and action.
  return std::pair<std::int64_t, std::int64_t>{runner, called->at("action").at("id").get<std::int64_t>()};
}

TEST(InvokedInteractionLookup, TheRepeatedCreationAnswersTheNodeTheInvocationMade) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto runner = runner_with_invoke(graph);
  ASSERT_TRUE(runner);
  const Json invocation{{"sourceInteractionNodeId", runner->first}, {"sourceActionId", runner->second}};
  // The invocation is made on the server directly, so the forwarder does not record it. This body
  // leaves out projectId, while the lookup sends it as null, and both must count as the same
  // creation.
  const auto made = graph.server.control(
      "POST", "/api/control/interactions",
      Json{{"threadId", 1}, {"text", "Run the report"}, {"invocation", invocation}, {"mintCapability", false}}.dump());
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : std::string("no answer"));
  const auto child = Json::parse(made->body).at("node").at("id").get<std::int64_t>();

  // The lookup runs through graph.client, whose requests pass the forwarder and are logged there.
  const auto found = run(locate_invoked_interaction(
      graph.client, {.project_id = std::nullopt,
                     .thread_id = 1,
                     .text = "Run the report",
                     .invocation = {.source_interaction_node_id = runner->first, .source_action_id = runner->second}}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->value(), child);
  // One logged creation means the answer came from a single request, with no retry and no probing
  // beforehand.
  const auto sent = graph.forwarder.requests({"POST", "/api/control/interactions"});
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so member order and the explicit null count too. For node 7 and
  // action 3 the invocation must read {"sourceInteractionNodeId":7,"sourceActionId":3}.
  EXPECT_EQ(sent[0].request.body,
            R"({"invocation":{"sourceInteractionNodeId":)" + std::to_string(runner->first) + R"(,"sourceActionId":)" +
                std::to_string(runner->second) +
                R"(},"mintCapability":false,"projectId":null,"text":"Run the report","threadId":1})");
  // With mintCapability false the creation hands out no token, so there is nothing to revoke
  // afterwards.
  EXPECT_TRUE(graph.forwarder.requests({"DELETE", "/api/control/capabilities"}).empty());
}

}  // namespace invoked_interaction_lookup_test
}  // namespace vostrek::app_server::runtime
