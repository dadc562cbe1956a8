// An agent's whole answer over HTTP with its graph token, against the real
// program: authoring, the refusals that send it back to its drafts, the
// advance and the return, the accepted graph read back, and trusted
// control's ending receipts replayed unchanged, across a restart too.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/current_scenario.h"
#include "fixtures/store_file.h"
#include "graph/completion/output.h"
#include "graph/database.h"
#include "graph/model/accepted_graph.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace routes_current_scenario_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::fail_transition;
using testing::finding;
using testing::layer_transition;
using testing::stop_transition;
using testing::transition_body;

// The snapshot digest as a completion's rule states it: SHA-256 over
// [current,[nodes],[edges],[layers],[actions]], each list ascending.
std::string snapshot_digest(std::int64_t current, const std::vector<std::int64_t>& nodes,
                            const std::vector<std::int64_t>& edges, const std::vector<std::int64_t>& layers,
                            const std::vector<std::int64_t>& actions) {
  // Nothing is sorted here, so callers pass each list in ascending order. dump() writes no spaces,
  // and empty lists still appear: layer 5 with node 3 and no edges or actions is hashed as
  // "[5,[3],[],[5],[]]".
  const Json covered = Json::array({current, nodes, edges, layers, actions});
  return "sha256:" + text::sha256_hex(covered.dump());
}

// GoogleTest builds a new fixture object for each test, so each one gets its own scenario. The
// helpers author with the token "agent", which the test has to mint before calling them.
class AnswerScenario : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The server's stderr is read only in
  // that case, since the message is evaluated only on failure.
  void SetUp() override { ASSERT_TRUE(s_.ready) << s_.at.server.process->read_stderr_to_end(1s); }

  // Uses EXPECT because ASSERT needs a function returning void. After a refusal it returns a null
  // value, and reading an id out of that throws, so the test stops at the failed step instead of
  // going on with a made-up id.
  Json authored(std::string_view target, const Json& body) {
    const auto answer = s_.at.call("POST", target, "agent", body.dump());
    EXPECT_TRUE(answer && answer->status == 200) << target << ": " << (answer ? answer->body : "no answer");
    return answer && answer->status == 200 ? Json::parse(answer->body) : Json();
  }

  std::int64_t node(std::string_view key) {
    return authored(
               "/api/graph/nodes",
               {{"clientKey", key}, {"icon", "box"}, {"title", "Answer"}, {"detail", "What was asked."}})["node"]["id"]
        .get<std::int64_t>();
  }

  // Makes a layer of exactly one node and no edges; the node id has to appear both among the
  // members and in the placements.
  std::int64_t layer(std::string_view key, std::int64_t member) {
    return authored("/api/graph/layers",
                    {{"clientKey", key},
                     {"nodes", {member}},
                     {"edges", Json::array()},
                     {"layout",
                      {{"version", 1},
                       {"edgeShape", "straight"},
                       {"placements", {{{"nodeId", member}, {"x", 0.5}, {"y", 0.5}}}}}}})["layer"]["id"]
        .get<std::int64_t>();
  }

  // Reads the row from the database file, so it checks what was stored and not what a route
  // reports. "none" means there is no such row, which keeps that case apart from a real state in a
  // failure message.
  std::string state_of(std::string_view table, std::int64_t id) {
    const auto rows = testing::read_rows(s_.at.database(), fmt::format("SELECT state FROM {} WHERE id={}", table, id));
    return rows.empty() ? "none" : rows.front();
  }

  // The restart in the test is given its own option list, which must match this one for the second
  // round to run under the same settings.
  testing::CurrentScenario s_{{"--temporal-schema-read", "--temporal-root-current-write"}};
};

// Follows one interaction from revision 0 through two refused returns, an advance to revision 1
// and a return to revision 2, then turns to two others that control ends. The steps depend on each
// other, because each refusal is cured by the authoring that follows it.
TEST_F(AnswerScenario, AnAgentAnswersAndTrustedControlEndsOthers) {
  const std::int64_t interaction = s_.at.interaction(7);
  s_.at.mint(interaction, "agent");
  const std::int64_t answer = node("answer");
  const std::int64_t response = layer("response", answer);

  // The layer exists but no action leads to it from the interaction, so the return is refused for
  // finding 0 root actions.
  const auto early = s_.transition("agent", transition_body(0, "return-early", layer_transition("return", response)));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 422);
  EXPECT_EQ(early->body, finding("root_action_count", "interactionNode",
                                 "The interaction needs exactly one new root action; found 0. Create one navigate "
                                 "action with relation=expand from the interaction."));

  // Cures the first refusal. This action stays a draft until the return accepts it.
  const std::int64_t root = authored("/api/graph/actions", {{"clientKey", "root"},
                                                            {"kind", "navigate"},
                                                            {"relation", "expand"},
                                                            {"label", "Answer"},
                                                            {"sourceNodeId", interaction},
                                                            {"targetLayerId", response}})["action"]["id"]
                                .get<std::int64_t>();
  // Now the root action is in place, but nothing points at this second layer, so the next return
  // fails for a different reason and names the layer's id.
  const std::int64_t stray = layer("stray", node("stray"));
  const auto orphaned =
      s_.transition("agent", transition_body(0, "return-orphan", layer_transition("return", response)));
  ASSERT_TRUE(orphaned);
  EXPECT_EQ(orphaned->status, 422);
  EXPECT_EQ(orphaned->body,
            finding("orphan_draft_layers", "layers",
                    fmt::format("Current draft layers are not reachable from the root action: {}. Connect each "
                                "intended layer with a current expand or reference action, or explicitly discard each "
                                "intentionally abandoned layer with the client API (discardLayer in TypeScript; "
                                "discard_layer in Python).",
                                stray)));
  // Discards only the layer. Its node is not discarded, yet it shows up in neither digest below,
  // as it belongs to no layer that is accepted.
  const auto discarded = s_.at.call("POST", fmt::format("/api/graph/layers/{}/discard", stray), "agent", "");
  ASSERT_TRUE(discarded && discarded->status == 200) << (discarded ? discarded->body : "no answer");

  // The expected revision is still 0, because refused transitions do not move it.
  const auto advanced = s_.transition("agent", transition_body(0, "advance-1", layer_transition("advance", response)));
  ASSERT_TRUE(advanced);
  ASSERT_EQ(advanced->status, 200) << advanced->body;
  const Json advance_receipt = Json::parse(advanced->body);
  EXPECT_EQ(advance_receipt["revision"], 1);
  EXPECT_EQ(advance_receipt["lifecycle"], "active");
  EXPECT_EQ(advance_receipt["currentLayerId"], response);
  // The advance covers the layer and its node but no action: the root is still a draft, as the
  // state check below confirms.
  EXPECT_EQ(advance_receipt["snapshotDigest"], snapshot_digest(response, {answer}, {}, {response}, {}));
  EXPECT_EQ(state_of("layers", response), "accepted");
  EXPECT_EQ(state_of("actions", root), "draft");

  // Expects revision 1, the one the advance's receipt reported.
  const auto returned = s_.transition("agent", transition_body(1, "return-1", layer_transition("return", response)));
  ASSERT_TRUE(returned);
  ASSERT_EQ(returned->status, 200) << returned->body;
  const Json return_receipt = Json::parse(returned->body);
  EXPECT_EQ(return_receipt["revision"], 2);
  EXPECT_EQ(return_receipt["lifecycle"], "succeeded");
  EXPECT_EQ(return_receipt["finalLayerId"], response);
  // The return's digest is not the sum of both steps. The node, accepted by the advance, is no
  // longer listed and the root action now is, while the layer appears in both.
  EXPECT_EQ(return_receipt["snapshotDigest"], snapshot_digest(response, {}, {}, {response}, {root}));
  EXPECT_EQ(state_of("layers", response), "accepted");
  EXPECT_EQ(state_of("nodes", answer), "accepted");
  EXPECT_EQ(state_of("actions", root), "accepted");

  // The accepted graph as the search index and later readers see it.
  {
    // Opens the same database file directly while the server is still running, with an index that
    // does no searching, and reads the closure without going through a route.
    auto opened = graph::GraphDatabase::open_with_index(s_.at.database(), std::make_shared<graph::NoSearchIndex>());
    ASSERT_TRUE(opened) << opened.error().display();
    boost::asio::io_context io;
    auto closure = boost::asio::co_spawn(
        io, graph::accepted_graph_closure(*opened, graph::NodeId::unchecked(interaction)), boost::asio::use_future);
    // Runs the coroutine to its end on this thread. Without it nothing would drive the read, and
    // the get() below would wait forever.
    io.run();
    auto read = closure.get();
    ASSERT_TRUE(read) << read.error().display();
    // The result has two layers: the outer one tells whether the read failed, the inner one
    // whether the interaction has an accepted closure at all. Both are checked before the double
    // dereference.
    ASSERT_TRUE(*read);
    const graph::AcceptedGraphClosure& publication = **read;
    EXPECT_EQ(publication.root_layer_id.value(), response);
    EXPECT_EQ(publication.root_action.id.value(), root);
    ASSERT_EQ(publication.layers.size(), 1u);
    ASSERT_EQ(publication.layers[0].nodes.size(), 1u);
    EXPECT_EQ(publication.layers[0].nodes[0].id.value(), answer);
  }

  // Trusted control ends two other completions; each receipt comes back
  // byte for byte, from the running server and after a restart.
  const std::int64_t stopped = s_.at.interaction(8);
  const std::int64_t failed = s_.at.interaction(9);
  // The bodies are kept so that the replays send exactly the same text. Each interaction counts
  // its own revisions, so both start at 0 whatever the first one reached.
  const std::string stop_body = transition_body(0, "stop-1", stop_transition());
  const std::string fail_body = transition_body(0, "fail-1", fail_transition("provider_timeout"));
  const auto stop = s_.control_transition(stopped, stop_body);
  const auto fail = s_.control_transition(failed, fail_body);
  ASSERT_TRUE(stop && fail);
  ASSERT_EQ(stop->status, 200) << stop->body;
  ASSERT_EQ(fail->status, 200) << fail->body;
  EXPECT_EQ(Json::parse(stop->body)["lifecycle"], "stopped");
  EXPECT_EQ(Json::parse(fail->body)["lifecycle"], "failed");

  // The replays still expect revision 0 although the transition has already happened. They get the
  // first receipt back instead of a conflict, and the second round shows that the receipts outlive
  // the process.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "running" : "restarted");
    const auto stop_again = s_.control_transition(stopped, stop_body);
    const auto fail_again = s_.control_transition(failed, fail_body);
    ASSERT_TRUE(stop_again && fail_again);
    EXPECT_EQ(stop_again->body, stop->body);
    EXPECT_EQ(fail_again->body, fail->body);
    // Looks the receipt up by operation key and request digest, without sending the transition.
    // The digest comes from the first answer, so the test need not know how it is computed.
    const auto stop_receipt = s_.receipt(
        stopped, Json{{"operationKey", "stop-1"}, {"requestDigest", Json::parse(stop->body)["requestDigest"]}}.dump());
    ASSERT_TRUE(stop_receipt);
    EXPECT_EQ(stop_receipt->body, stop->body);
    // Restarts only between the two rounds. The port is asserted because the second round has to
    // reach the new process.
    if (round == 0) {
      s_.at.server.restart({"--temporal-schema-read", "--temporal-root-current-write"});
      ASSERT_NE(s_.at.server.port, 0);
    }
  }
}

}  // namespace routes_current_scenario_test
}  // namespace vostrek::graph_server
