// Revoking graph capabilities: against the real graph server a revoked
// token stops opening the graph routes, by token or for the whole node; the
// bounded retry is counted on scripted answers.
#include "app_server/runtime/graph/capability_revocation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/runtime/runtime_client.h"
#include "runtime/graph/presentation_graph_fixture.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::runtime {
namespace capability_revocation_test {

using presentation_fixture::Graph;
using presentation_fixture::Json;
using presentation_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// Both ways of revoking use this route and differ only in the body: a graphToken for one token, a
// node for all the tokens of that node.
const ScriptedRoute capabilities_route{"DELETE", "/api/control/capabilities"};

TEST(CapabilityRevocation, ARevokedTokenNoLongerOpensTheGraphRoutes) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto created = graph.create_interaction();
  const std::string token = created.at("graphToken");
  const auto kept = graph.create_interaction().at("graphToken").get<std::string>();
  // Only 401 counts as closed here; any other status means that the token was let through.
  // Checking this first proves that the later 401 comes from the revocation.
  ASSERT_NE(graph.graph_status(token), 401);

  auto revoked = run(revoke_capability(graph.client, token));
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  EXPECT_EQ(graph.graph_status(token), 401);
  // A second interaction's token must survive; otherwise a revocation that closed every token
  // would pass too.
  EXPECT_NE(graph.graph_status(kept), 401);
  // Read before the repeated revocation at the end, which sends another request on this route and
  // would make the count 2.
  const auto sent = graph.forwarder.requests(capabilities_route);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(presentation_fixture::body_of(sent[0]), (Json{{"graphToken", token}}));
  // The request is authorized by the control token, and the token to be revoked travels only in
  // the body.
  EXPECT_EQ(sent[0].request.bearer, std::string(testing::graph_control_token));

  // Revoking it again is no error: nothing is left to revoke.
  EXPECT_TRUE(run(revoke_capability(graph.client, token)));
}

// Binds two tokens to one node and a third to another node. One call naming the first node has to
// close both of its tokens and leave the third open.
TEST(CapabilityRevocation, InvalidatingANodeRevokesEveryTokenBoundToIt) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  const auto created = graph.create_interaction();
  const std::int64_t node = created.at("node").at("id");
  const std::string first = created.at("graphToken");
  // Sent to the server directly and not through the forwarder, so the forwarder's record holds
  // just the client's own requests.
  const auto reminted = Graph::answer(graph.server.control(
      "POST", "/api/control/capabilities", Json{{"node", node}, {"graphToken", "second-token-of-the-node"}}.dump()));
  ASSERT_FALSE(reminted.is_discarded());
  const auto other = graph.create_interaction().at("graphToken").get<std::string>();

  auto invalidated = run(invalidate_node_capabilities(graph.client, graph::NodeId::unchecked(node)));
  ASSERT_TRUE(invalidated) << invalidated.error().to_string();
  EXPECT_EQ(graph.graph_status(first), 401);
  EXPECT_EQ(graph.graph_status("second-token-of-the-node"), 401);
  EXPECT_NE(graph.graph_status(other), 401);
  const auto sent = graph.forwarder.requests(capabilities_route);
  ASSERT_EQ(sent.size(), 1u);
  // The node as a JSON integer, under the name the graph server reads.
  EXPECT_EQ(sent[0].request.body, R"({"node":)" + std::to_string(node) + "}");
}

// Four tries are the limit. An undecodable success or a hang leaves open whether the token was
// revoked, so it is tried again; a 404 or 422 is a clear answer and ends after one request.
// Repeating is harmless, because revoking a revoked token succeeds.
TEST(CapabilityRevocation, RetriesOnlyWhatMayHaveBeenLost) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;  // each for one request, then the real server
    // Requests seen on the route, the first one included, so 4 means one try and three retries.
    std::size_t attempts;
    // An empty string is found in every text, so the hang case leaves the wording open and rests
    // on `timed_out` instead.
    std::optional<std::string> error;  // a part of the display text; none: revoked
    bool timed_out = false;
  };
  const auto undecodable = ScriptedAnswer::text(200, "<html>revoked</html>", "text/html");
  const std::vector<Case> cases = {
      {"an undecodable success every time",
       {undecodable, undecodable, undecodable, undecodable},
       4,
       "runtime successful response body could not be decoded"},
      {"a hang every time",
       {ScriptedAnswer::hung(), ScriptedAnswer::hung(), ScriptedAnswer::hung(), ScriptedAnswer::hung()},
       4,
       "",
       true},
      {"two lost answers, then the server's", {undecodable, ScriptedAnswer::hung()}, 3, std::nullopt},
      {"a refusal",
       {ScriptedAnswer::json(404, R"({"error":{"code":"not_found"}})")},
       1,
       "runtime request failed with HTTP 404"},
      {"an invalid body",
       {ScriptedAnswer::json(422, R"({"error":{"code":"invalid_input"}})")},
       1,
       "runtime request failed with HTTP 422"},
  };
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  // Each hung answer lasts until this timeout, so four of them cost roughly 800 ms plus any pause
  // between tries.
  graph.client.request_timeout = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each case, so the 401 expected after a success cannot stem from an earlier
    // case.
    const auto token = graph.create_interaction().at("graphToken").get<std::string>();
    // Each answer serves one request, in list order. With two listed, the third request reaches
    // the real server, which then really revokes the token.
    for (const auto& answer : c.answers) graph.forwarder.on(capabilities_route, answer, 1);
    const auto before = graph.forwarder.requests(capabilities_route).size();

    auto revoked = run(revoke_capability(graph.client, token));
    // Drops answers that were not used up, so they cannot leak into the next case. The recorded
    // requests remain, which the count on the next line relies on.
    graph.forwarder.reset(capabilities_route);
    EXPECT_EQ(graph.forwarder.requests(capabilities_route).size() - before, c.attempts);
    if (!c.error) {
      ASSERT_TRUE(revoked) << revoked.error().to_string();
      EXPECT_EQ(graph.graph_status(token), 401);
      continue;
    }
    ASSERT_FALSE(revoked);
    EXPECT_NE(revoked.error().to_string().find(*c.error), std::string::npos) << revoked.error().to_string();
    EXPECT_EQ(revoked.error().is_timeout(), c.timed_out) << revoked.error().to_string();
  }
}

// Nothing listens on the port, so there is no HTTP status to report, and the error must be the
// `Http` alternative that stands for a failed transport.
TEST(CapabilityRevocation, AGraphServerThatIsDownGivesTheTransportError) {
  auto client = presentation_fixture::client_at(vostrek::testing::unused_port());
  auto revoked = run(revoke_capability(client, "some-token"));
  ASSERT_FALSE(revoked);
  EXPECT_NE(revoked.error().get_if<RuntimeError::Http>(), nullptr) << revoked.error().to_string();
}

}  // namespace capability_revocation_test
}  // namespace vostrek::app_server::runtime
