// POST "/api/graph/layers" and its discard route: the refusals of each, in
// the bodies the server writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/authoring_server.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_layers_layers_test {

using namespace std::chrono_literals;
using testing::finding;
using testing::refusal;

// One request and its full answer. The cases fill the members by position, and both status and
// answer must match.
struct Case {
  std::string name;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

// GoogleTest builds a new fixture object and runs SetUp for each test, so both tests start from
// the same ids: interactions 1 and 2, nodes 3 to 5, and layer 1. The bodies below write those
// numbers out, so adding or reordering a step in SetUp changes what they refer to.
class LayerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 is taken as a server that did not start. The message after << is evaluated only
    // on failure, so a good start does not wait on the process's stderr.
    ASSERT_NE(at_.server.port, 0) << at_.server.process->read_stderr_to_end(1s);
    // Interaction 1 goes to "agent" and 2 to "other" when their epochs are minted below.
    ASSERT_EQ(at_.interaction(5), 1);
    ASSERT_EQ(at_.interaction(5), 2);
    // Previews granted, yet no renderer is registered: answers carry none.
    const auto epoch = at_.mint(1, "agent", R"({"search":"query-v1","preview":"enabled"})");
    const auto other_epoch = at_.mint(2, "other");
    ASSERT_EQ(at_.node(1, epoch, "a"), 3);
    ASSERT_EQ(at_.node(1, epoch, "b"), 4);
    // Node 5 exists but belongs to the second interaction, which lets a later case name a real
    // node that is simply not a member of the layer.
    ASSERT_EQ(at_.node(2, other_epoch, "theirs"), 5);
    // This joins nodes 3 and 4. Its id is not checked here, yet pair_layer refers to it as edge 1.
    const auto edge = at_.call("POST", "/api/graph/edges", "agent", R"({"clientKey":"ab","endpoints":[3,4]})");
    ASSERT_TRUE(edge && edge->status == 200);
    // This becomes layer 1, owned by interaction 2. The discard test needs it as a layer that
    // "agent" may not touch, and it is why the layer submitted in the other test gets id 2. A
    // single node needs no edges to be connected.
    const auto theirs = at_.call("POST", "/api/graph/layers", "other",
                                 R"({"clientKey":"theirs","nodes":[5],"edges":[],"layout":{"version":1,)"
                                 R"("placements":[{"nodeId":5,"x":0.5,"y":0.5}],"edgeShape":"straight"}})");
    ASSERT_TRUE(theirs && theirs->status == 200) << (theirs ? theirs->body : "no answer");
  }

  // The cases run in order against one server, so whatever a case writes is there for the next.
  // All of them are sent as "agent", which makes ownership depend on the target alone.
  void expect_answers(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = at_.call("POST", c.target, "agent", c.body);
      // Stops before an empty answer is read. A fatal failure leaves only this helper, so the row
      // check that follows in the test still runs.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  }

  testing::AuthoringServer at_;
};

// The members are inserted as raw text, so a case can send 1.0 or a quoted number as written. The
// caller supplies the commas between members.
std::string pair_layer(std::string_view layout_members) {
  return R"({"clientKey":"pair","nodes":[3,4],"edges":[1],"layout":{)" + std::string(layout_members) + "}}";
}

// The two placements use 0 and 1, the ends of the permitted range, and the accepted layer shows
// that both count as inside. It has no comma at either end, so callers add their own.
const std::string placed = R"("placements":[{"nodeId":3,"x":0,"y":0},{"nodeId":4,"x":1,"y":1}])";

// Each body aims at one refusal. Some faults were already softened by the reader and appear in
// that form: version 1.0 is reported as version 0, and a side of true as the text "true".
TEST_F(LayerRoutes, SubmissionRefusalsAnswerTheChecksAtTheirPaths) {
  // With no edges, nodes 3 and 4 are unjoined, so only the starting node is reached and the
  // message says 1/2. The accepted case comes last because the row check expects a single new
  // layer.
  expect_answers({
      {"a layer without nodes to read", "/api/graph/layers", R"({"clientKey":"k","nodes":null,"edges":[]})", 422,
       "Failed to deserialize the JSON body into the target type: nodes: invalid type: null, expected a sequence at "
       "line 1 column 29"},
      {"a node that does not exist", "/api/graph/layers",
       R"({"clientKey":"k","nodes":[99],"edges":[],"layout":{"version":1,"placements":[{"nodeId":99,"x":0,"y":0}],)"
       R"("edgeShape":"straight"}})",
       404, refusal("not_found", "node 99")},
      {"no layout", "/api/graph/layers", R"({"clientKey":"pair","nodes":[3,4],"edges":[1]})", 422,
       finding("missing_layer_layout", "layout",
               "Provide a versioned layout with exactly one normalized placement for every layer node.")},
      {"a coordinate in quotes", "/api/graph/layers",
       pair_layer(
           R"("version":1,"edgeShape":"straight","placements":[{"nodeId":3,"x":"0","y":0},{"nodeId":4,"x":1,"y":1}])"),
       422,
       finding("non_finite_layout_coordinate", "layout.placements[0].x",
               "Use a finite normalized coordinate from 0 through 1.")},
      {"a version written 1.0", "/api/graph/layers", pair_layer(R"("version":1.0,"edgeShape":"straight",)" + placed),
       422,
       finding("unsupported_layout_version", "layout.version",
               "Layout version 0 is not supported. Submit version 1 normalized placements.")},
      {"a number as edge shape", "/api/graph/layers", pair_layer(R"("version":1,"edgeShape":3,)" + placed), 422,
       finding("unsupported_edge_shape", "layout.edgeShape",
               "Edge shape \"3\" is not supported. Choose one of: default, straight, arc-outward, arc-circle, "
               "elbow-horizontal, elbow-vertical.")},
      {"a boolean side", "/api/graph/layers",
       pair_layer(R"("version":1,"edgeShape":"straight",)" + placed +
                  R"(,"edgeRoutes":[{"edgeId":1,"ends":[{"nodeId":3,"side":true},{"nodeId":4}]}])"),
       422,
       finding("unsupported_node_side", "layout.edgeRoutes[0].ends[0].side",
               "Side \"true\" is not supported. Choose one of: top, right, bottom, left, or omit it.")},
      {"nodes left unjoined", "/api/graph/layers",
       R"({"clientKey":"pair","nodes":[3,4],"edges":[],"layout":{"version":1,"edgeShape":"straight",)" + placed + "}}",
       422,
       finding("disconnected_layer", "edges",
               "The layer is disconnected: 1/2 nodes are reachable. Add edges that connect every visible node.")},
      {"a default node outside the layer", "/api/graph/layers",
       R"({"clientKey":"pair","defaultNodeId":5,"nodes":[3,4],"edges":[1],"layout":{"version":1,"edgeShape":"straight",)" +
           placed + "}}",
       422,
       finding("default_node_outside_layer", "defaultNodeId",
               "Choose the initial detail node from this layer's member nodes.")},
      {"an artifact layer of nodes without artifacts", "/api/graph/layers",
       R"({"clientKey":"pair","renderer":"artifact","nodes":[3,4],"edges":[1],"layout":{"version":1,"edgeShape":"straight",)" +
           placed + "}}",
       422,
       finding("artifact_layer_member_count", "nodes",
               "An artifact layer holds exactly one node with artifact details; this one has 2 node(s).")},
      {"the layer at last, without a preview", "/api/graph/layers",
       R"({"clientKey":"pair","renderer":null,"nodes":[3,4],"edges":[1],"layout":{"version":1,"edgeShape":"straight",)" +
           placed + "}}",
       200,
       R"({"layer":{"id":2,"clientKey":"pair","nodes":[3,4],"edges":[1],"layout":{"version":1,"placements":)"
       R"([{"nodeId":3,"x":0.0,"y":0.0},{"nodeId":4,"x":1.0,"y":1.0}],"edgeShape":"straight"},"state":"draft"}})"},
  });
  // Only the last one wrote.
  EXPECT_EQ(testing::read_rows(at_.database(), "SELECT id,client_key,owner_interaction_id FROM layers ORDER BY id"),
            (std::vector<std::string>{"1|theirs|2", "2|pair|1"}));
}

// The cases go from the id's form to its existence to its owner: "first" and 0 are refused with
// 400, 99 is well formed but unknown, and 1 exists under the other interaction.
TEST_F(LayerRoutes, DiscardRefusals) {
  expect_answers({
      {"a layer id that is no number", "/api/graph/layers/first/discard", "", 400,
       "Invalid URL: LayerId must be a positive integer"},
      {"layer id zero", "/api/graph/layers/0/discard", "", 400, "Invalid URL: LayerId must be a positive integer"},
      {"an unknown layer", "/api/graph/layers/99/discard", "", 404, refusal("not_found", "layer 99")},
      {"the layer of another interaction", "/api/graph/layers/1/discard", "", 403,
       refusal("forbidden", "layer 1 belongs to another interaction")},
  });
  // The refused discard must leave the layer in its draft state. Only one row is expected, since
  // this test submits no layer beyond the one from SetUp.
  EXPECT_EQ(testing::read_rows(at_.database(), "SELECT id,state FROM layers"), (std::vector<std::string>{"1|draft"}));
}

}  // namespace routes_layers_layers_test
}  // namespace vostrek::graph_server
