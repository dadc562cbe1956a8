// POST "/api/graph/edges": what an agent may join, in which order the
// endpoints are judged, replays under a client key and the edges it must
// reuse instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/authoring_server.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_edges_edges_test {

using namespace std::chrono_literals;
using testing::finding;

// Builds one thread with two authors and a second thread, then posts edges as the first author and
// compares status and answer text. The cases share one database and run in order: edge 61 is
// created midway, and the replay, reused-key and duplicate cases after it depend on that edge. The
// edges table is read at the end, to show that refusals and the replay wrote nothing.
const std::string reader = "Failed to deserialize the JSON body into the target type: ";

// The index is the position after the two ids are sorted, not the position in the request: [99,4]
// is judged as [4,99], so node 99 is reported at endpoints[1].
std::string unavailable(int index, int node) {
  return finding("unknown_endpoint", "endpoints[" + std::to_string(index) + "]",
                 "Node " + std::to_string(node) +
                     " is not available in this graph. Use a node returned by submitNode or getNode.");
}

TEST(CreateEdge, JoinsVisibleNodesOncePerPairAndKey) {
  testing::AuthoringServer at;
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  ASSERT_EQ(at.interaction(5), 1);
  ASSERT_EQ(at.interaction(5), 2);  // another author in the same thread
  ASSERT_EQ(at.interaction(6), 3);  // another thread
  // The name given to mint is the token that calls later present, so "agent" acts as interaction
  // 1. The returned epoch is needed to create nodes for that interaction.
  const auto epoch = at.mint(1, "agent");
  const auto other_epoch = at.mint(2, "other");
  // Ids run on from the three interactions, so the drafts are 4 to 7. The bodies and messages
  // below spell these numbers out.
  ASSERT_EQ(at.node(1, epoch, "a"), 4);
  ASSERT_EQ(at.node(1, epoch, "b"), 5);
  ASSERT_EQ(at.node(1, epoch, "c"), 6);
  ASSERT_EQ(at.node(2, other_epoch, "theirs"), 7);
  const std::string db = at.database();
  // Accepted edges of other authors: one in this thread, one in another.
  testing::write_sql(db,
                     "INSERT INTO edges(id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES "
                     "(50,5,4,6,'accepted',2,'theirs'),(60,6,5,6,'accepted',3,'elsewhere')");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  // Order matters here. Key "ab" with [4,6] gets the key refusal although edge 50 already joins
  // that pair, so the key is judged before the pair. Nodes [99,99] give self_edge although 99 does
  // not exist. The seeded edge 60 makes the first new id 61, and the next new edge is 62 because
  // the replay and refusals in between use up no id.
  const Case cases[] = {
      {"no client key", R"({"endpoints":[4,5]})", 422, reader + "missing field `clientKey` at line 1 column 19"},
      {"one endpoint", R"({"clientKey":"k","endpoints":[4]})", 422,
       reader + "endpoints: invalid length 1, expected an array of length 2 at line 1 column 32"},
      {"a text endpoint", R"({"clientKey":"k","endpoints":[4,"5"]})", 422,
       reader + "endpoints[1]: invalid type: string \"5\", expected i64 at line 1 column 35"},
      {"a zero endpoint", R"({"clientKey":"k","endpoints":[0,5]})", 422,
       reader + "endpoints[0]: NodeId must be a positive integer at line 1 column 31"},
      {"a blank client key", R"({"clientKey":" \t","endpoints":[4,5]})", 422,
       finding("required", "clientKey", "clientKey must not be empty.")},
      {"one node twice, judged before any node is read", R"({"clientKey":"k","endpoints":[99,99]})", 422,
       finding("self_edge", "endpoints", "An edge must connect two different nodes. Choose a second node.")},
      {"an unknown node, named at its ascending position", R"({"clientKey":"k","endpoints":[99,4]})", 422,
       unavailable(1, 99)},
      {"the interaction node of another thread", R"({"clientKey":"k","endpoints":[5,3]})", 422, unavailable(0, 3)},
      {"a draft of another author", R"({"clientKey":"k","endpoints":[7,4]})", 422, unavailable(1, 7)},
      {"a new edge", R"({"clientKey":"ab","endpoints":[5,4],"note":"ignored"})", 200,
       R"({"edge":{"id":61,"endpoints":[4,5],"state":"draft"}})"},
      {"its replay in the other order", R"({"clientKey":"ab","endpoints":[4,5]})", 200,
       R"({"edge":{"id":61,"endpoints":[4,5],"state":"draft"}})"},
      {"its key for another pair", R"({"clientKey":"ab","endpoints":[4,6]})", 422,
       finding("edge_key_reused", "clientKey",
               "This edge key already identifies another edge. Reuse the returned edge or choose a new local key.")},
      {"its pair under another key", R"({"clientKey":"ba","endpoints":[4,5]})", 422,
       finding("duplicate_edge", "endpoints",
               "Nodes 4 and 5 are already connected by edge 61. Reuse that edge instead.")},
      {"a pair joined by an accepted edge of this thread", R"({"clientKey":"ac","endpoints":[6,4]})", 422,
       finding("duplicate_edge", "endpoints",
               "Nodes 4 and 6 are already connected by edge 50. Reuse that edge instead.")},
      {"a pair joined only in another thread", R"({"clientKey":"bc","endpoints":[6,5]})", 200,
       R"({"edge":{"id":62,"endpoints":[5,6],"state":"draft"}})"},
  };
  // A failed EXPECT lets the loop go on, so one wrong answer early on can also upset the cases
  // that build on it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = at.call("POST", "/api/graph/edges", "agent", c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  // The filter leaves out the seeded edges 50 and 60. Edge 61 was sent as [5,4] but is stored with
  // 4 on the left, so both orders of a pair meet in one row.
  EXPECT_EQ(testing::read_rows(db,
                               "SELECT id,thread_id,left_id,right_id,state,owner_interaction_id,client_key FROM "
                               "edges WHERE id>60 ORDER BY id"),
            (std::vector<std::string>{"61|5|4|5|draft|1|ab", "62|5|5|6|draft|1|bc"}));
}

}  // namespace routes_edges_edges_test
}  // namespace vostrek::graph_server
