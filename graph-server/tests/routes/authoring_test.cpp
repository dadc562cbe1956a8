// An agent authoring a draft graph over HTTP with its graph token: edges,
// layers with layouts, the root action, revisions under client keys,
// discards, records made immutable by acceptance, and the token classes of
// every authoring route.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_authoring_test {

using namespace std::chrono_literals;
using testing::finding;
using testing::refusal;

// Drives the authoring routes of a running server over HTTP, compares each answer exactly, and
// then reads the store file to see what was kept. The first test hands run_steps an ordered list
// in which later steps build on the ids and states left by earlier ones; a step may first change
// the store by SQL, as when a layer is made accepted. The second test crosses four routes with
// five kinds of caller and expects a refusal each time. Both count on a fresh store handing out
// ids in order, since bodies and answers contain them literally.
struct Step {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
  std::string sql_before = {};  // run on the store file first
};

// A request that gets no answer ends the list at once, because ASSERT returns from this function.
// A wrong status or body is recorded and the next step still runs, so after several failures the
// first is the one to read: later steps depend on its result.
void run_steps(testing::AuthoringServer& at, std::string_view token, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.sql_before.empty()) testing::write_sql(at.database(), step.sql_before);
    const auto answer = at.call(step.method, step.target, token, step.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, step.status);
    EXPECT_EQ(answer->body, step.answer);
  }
}

// The coordinates 0 and 1 are written as integers on purpose; the stored form below differs from
// this one in just those numbers.
const std::string main_layout =
    R"({"version":1,"placements":[{"nodeId":2,"x":0,"y":0.5},{"nodeId":3,"x":1,"y":0.5}],"edgeShape":"straight",)"
    R"("edgeRoutes":[{"edgeId":1,"shape":"arc-outward","ends":[{"nodeId":2,"side":"right"},{"nodeId":3,"side":"left"}]}]})";
// Coordinates come back as floating point, so 0 turns into 0.0 and 1 into 1.0, while 0.5 stays as
// sent. Answers are compared as text, so the two forms need separate constants.
const std::string main_layout_stored =
    R"({"version":1,"placements":[{"nodeId":2,"x":0.0,"y":0.5},{"nodeId":3,"x":1.0,"y":0.5}],"edgeShape":"straight",)"
    R"("edgeRoutes":[{"edgeId":1,"shape":"arc-outward","ends":[{"nodeId":2,"side":"right"},{"nodeId":3,"side":"left"}]}]})";

// Doubled braces are how fmt writes a literal brace. The coordinates are 0.5, which reads the same
// when sent and when answered, so this one string serves both as request and as expected answer.
std::string single_layout(std::int64_t node) {
  return fmt::format(R"({{"version":1,"placements":[{{"nodeId":{},"x":0.5,"y":0.5}}],"edgeShape":"straight"}})", node);
}

// The source is node 1, the interaction itself, and no source layer is given. That is the shape of
// a root action, so the tests must create the interaction first.
std::string root_action(std::string_view key, std::int64_t target, std::string_view label = "Open") {
  return fmt::format(R"({{"clientKey":"{}","sourceNodeId":1,"kind":"navigate","relation":"expand","label":"{}",)"
                     R"("targetLayerId":{}}})",
                     key, label, target);
}

// The answer to root_action with the same key, target and label. Members the request left out
// appear with their defaults, the variant as pill and the others as null, and the state is fixed
// to draft.
std::string stored_root(std::int64_t id, std::string_view key, std::int64_t target, std::string_view label = "Open") {
  return fmt::format(R"({{"action":{{"id":{},"clientKey":"{}","sourceNodeId":1,"sourceLayerId":null,"kind":"navigate",)"
                     R"("relation":"expand","label":"{}","variant":"pill","icon":null,"description":null,)"
                     R"("targetLayerId":{},"interactionText":null,"state":"draft"}}}})",
                     id, key, label, target);
}

TEST(GraphAuthoring, AnAgentDrawsItsDraftGraphAndHistoryStaysImmutable) {
  testing::AuthoringServer at;
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  ASSERT_EQ(at.interaction(5), 1);
  // The epoch returned by the mint is passed on when nodes are created, so they are made under the
  // authority that the token agent holds.
  const auto epoch = at.mint(1, "agent");
  ASSERT_EQ(at.node(1, epoch, "first"), 2);
  ASSERT_EQ(at.node(1, epoch, "second"), 3);

  // The text ends before the state member so that the steps can finish it with draft after
  // creation or stopped after a discard.
  const std::string spare_stored =
      R"({"layer":{"id":2,"clientKey":"spare","nodes":[3],"edges":[],"layout":)" + single_layout(3) + ",";
  // The node order 3, 2 of the request is kept, unlike edge endpoints, which are sorted. The
  // member defaultNodeId appears because the body sets it; the spare layer has none and its answer
  // omits the member.
  const std::string other_revised =
      R"({"layer":{"defaultNodeId":3,"id":3,"clientKey":"other","nodes":[3,2],"edges":[1],"layout":)"
      R"({"version":1,"placements":[{"nodeId":3,"x":0.25,"y":0.5},{"nodeId":2,"x":0.75,"y":0.5}],"edgeShape":"elbow-vertical"},)"
      R"("state":"draft"}})";
  // Sent twice: first it revises the draft layer, then the same bytes are refused because the
  // layer has been accepted in between.
  const std::string other_body =
      R"({"clientKey":"other","nodes":[3,2],"edges":[1],"defaultNodeId":3,"layout":)"
      R"({"version":1,"placements":[{"nodeId":3,"x":0.25,"y":0.5},{"nodeId":2,"x":0.75,"y":0.5}],"edgeShape":"elbow-vertical"}})";
  // The order carries the test. Layer 1 cannot be discarded while root action 1 targets it, so the
  // root is moved to layer 3 first and the same discard then succeeds. Refused calls use up no id:
  // after the failed attempt to revive layer 2, the next new layer is 3. A stopped layer keeps its
  // client key occupied, which is why reviving it is refused instead of creating a fresh one.
  run_steps(
      at, "agent",
      {
          {"an edge, endpoints stored in ascending order", "POST", "/api/graph/edges",
           R"({"clientKey":"link","endpoints":[3,2]})", 200, R"({"edge":{"id":1,"endpoints":[2,3],"state":"draft"}})"},
          {"a layer of both nodes with its layout", "POST", "/api/graph/layers",
           R"({"clientKey":"main","nodes":[2,3],"edges":[1],"defaultNodeId":2,"layout":)" + main_layout + "}", 200,
           R"({"layer":{"defaultNodeId":2,"id":1,"clientKey":"main","nodes":[2,3],"edges":[1],"layout":)" +
               main_layout_stored + R"(,"state":"draft"}})"},
          {"the root navigate action into it", "POST", "/api/graph/actions", root_action("root", 1), 200,
           stored_root(1, "root", 1)},
          {"a second root action", "POST", "/api/graph/actions", root_action("again", 1), 422,
           finding("root_action_already_exists", "clientKey",
                   "This interaction already has active root action 1 with clientKey \"root\". Reuse that clientKey "
                   "to update the existing draft root action, or call graph.submit(interactionNode) if it is already "
                   "correct.")},
          {"a spare layer", "POST", "/api/graph/layers",
           R"({"clientKey":"spare","nodes":[3],"edges":[],"layout":)" + single_layout(3) + "}", 200,
           spare_stored + R"("state":"draft"}})"},
          {"its discard", "POST", "/api/graph/layers/2/discard", "", 200, spare_stored + R"("state":"stopped"}})"},
          {"its discard again changes nothing", "POST", "/api/graph/layers/2/discard", R"({"ignored":true})", 200,
           spare_stored + R"("state":"stopped"}})"},
          {"its client key cannot be revived", "POST", "/api/graph/layers",
           R"({"clientKey":"spare","nodes":[3],"edges":[],"layout":)" + single_layout(3) + "}", 422,
           finding("discarded_layer", "layer",
                   "This layer was discarded and cannot be revived. Create a new layer with a new client key "
                   "instead.")},
          {"the root's target cannot be discarded", "POST", "/api/graph/layers/1/discard", "", 422,
           finding("reachable_layer", "layer",
                   "Layer 1 is reachable from the current root action. Retarget the incoming action before "
                   "discarding this layer.")},
          {"another layer", "POST", "/api/graph/layers",
           R"({"clientKey":"other","nodes":[2],"edges":[],"layout":)" + single_layout(2) + "}", 200,
           R"({"layer":{"id":3,"clientKey":"other","nodes":[2],"edges":[],"layout":)" + single_layout(2) +
               R"(,"state":"draft"}})"},
          {"the root retargeted under its key", "POST", "/api/graph/actions", root_action("root", 3, "Begin"), 200,
           stored_root(1, "root", 3, "Begin")},
          {"now the first layer can go", "POST", "/api/graph/layers/1/discard", "", 200,
           R"({"layer":{"defaultNodeId":2,"id":1,"clientKey":"main","nodes":[2,3],"edges":[1],"layout":)" +
               main_layout_stored + R"(,"state":"stopped"}})"},
          {"a layer revised under its key keeps its id", "POST", "/api/graph/layers", other_body, 200, other_revised},
          {"an accepted layer cannot be revised", "POST", "/api/graph/layers", other_body, 422,
           finding("immutable_layer", "layer",
                   "This layer was already accepted. Create a new layer instead of editing history."),
           "UPDATE layers SET state='accepted' WHERE id=3"},
          {"nor discarded", "POST", "/api/graph/layers/3/discard", "", 422,
           finding("immutable_layer", "layer", "This layer was already accepted and cannot be discarded.")},
      });

  const std::string db = at.database();
  // Discarded layers stay in the table as stopped rows, so their ids and client keys remain taken.
  EXPECT_EQ(
      testing::read_rows(db, "SELECT id,client_key,state,default_node_id,renderer FROM layers ORDER BY id"),
      (std::vector<std::string>{"1|main|stopped|2|NULL", "2|spare|stopped|NULL|NULL", "3|other|accepted|3|NULL"}));
  // Layer 3 was created with node 2 alone and revised to 3, 2. Two rows with positions 0 and 1
  // show that the revision replaced the old membership, where node 2 stood first.
  EXPECT_EQ(
      testing::read_rows(db, "SELECT layer_id,node_id,position FROM layer_nodes WHERE layer_id=3 ORDER BY position"),
      (std::vector<std::string>{"3|3|0", "3|2|1"}));
  // A single row shows that retargeting changed action 1 in place and that the refused second root
  // was never stored.
  EXPECT_EQ(testing::read_rows(db, "SELECT id,client_key,label,target_layer_id,state FROM actions ORDER BY id"),
            (std::vector<std::string>{"1|root|Begin|3|draft"}));
  // The request named the endpoints as 3, 2; the row holds the smaller id on the left.
  EXPECT_EQ(testing::read_rows(db, "SELECT id,left_id,right_id,client_key,owner_interaction_id FROM edges"),
            (std::vector<std::string>{"1|2|3|link|1"}));
}

TEST(GraphAuthoring, EveryRouteAnswersOnlyALiveTokenOfAnActiveGeneration) {
  testing::AuthoringServer at;
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  // The four interactions take node ids 1 to 4, one for each token below, so the content nodes
  // created later are 5 and 6.
  ASSERT_EQ(at.interaction(5), 1);
  ASSERT_EQ(at.interaction(5), 2);
  ASSERT_EQ(at.interaction(5), 3);
  ASSERT_EQ(at.interaction(5), 4);
  const auto epoch = at.mint(1, "agent");
  at.mint(2, "other");
  at.mint(3, "revoked");
  at.mint(4, "stale");
  ASSERT_EQ(at.node(1, epoch, "first"), 5);
  ASSERT_EQ(at.node(1, epoch, "second"), 6);
  // The layer has to exist before the loop: the discard route names layer 1 in its path, and the
  // action body uses it as source layer and target.
  const auto layer = at.call("POST", "/api/graph/layers", "agent",
                             R"({"clientKey":"main","nodes":[5],"edges":[],"layout":)" + single_layout(5) + "}");
  ASSERT_TRUE(layer && layer->status == 200) << (layer ? layer->body : "no answer");
  // Revoking through the control route takes the token out of the server's own session map, unlike
  // the SQL change below, which leaves the map as it was.
  const auto revoked =
      testing::control_call(at.server, "DELETE", "/api/control/capabilities", R"({"graphToken":"revoked"})");
  ASSERT_TRUE(revoked && revoked->status == 200);
  // The generation moves on without the session map knowing: the store
  // decides.
  testing::write_sql(at.database(),
                     "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id=4");

  // The refusal for a valid token of the wrong interaction is kept per route because each route
  // finds the mismatch in its own way; the other callers get one answer whatever the route.
  struct Route {
    std::string name;
    std::string target;
    std::string body;
    std::string other_answer;  // with the token of another interaction of the same thread
    int other_status;
  };
  // The edge and action routes report a finding about the offending field with 422, while layer
  // and discard answer a plain 403.
  const Route routes[] = {
      {"edge", "/api/graph/edges", R"({"clientKey":"k","endpoints":[5,6]})",
       finding("unknown_endpoint", "endpoints[0]",
               "Node 5 is not available in this graph. Use a node returned by submitNode or getNode."),
       422},
      {"layer", "/api/graph/layers", R"({"clientKey":"k","nodes":[5],"edges":[],"layout":)" + single_layout(5) + "}",
       refusal("forbidden", "node 5 is not readable by this interaction"), 403},
      {"discard", "/api/graph/layers/1/discard", "", refusal("forbidden", "layer 1 belongs to another interaction"),
       403},
      {"action", "/api/graph/actions",
       R"({"clientKey":"k","sourceNodeId":5,"sourceLayerId":1,"kind":"navigate","relation":"expand",)"
       R"("label":"More","targetLayerId":1})",
       finding("immutable_action_source", "sourceNodeId",
               "New actions can only be authored on a draft node created for this interaction. Reused accepted "
               "nodes keep their existing actions."),
       422},
  };
  const std::string unknown = refusal("invalid_capability", "This graph capability is unknown or expired.");
  // This token is still in the session map, so it passes the lookup that gives 401 and fails at
  // the epoch comparison with the store, which gives 422.
  const std::string expired =
      finding("authority_generation_expired", "authority", "This completion broker generation is expired or terminal.");
  for (const auto& route : routes) {
    struct Caller {
      std::string name;
      std::optional<std::string> token;
      int status;
      std::string answer;
    };
    // The control token counts as an unknown graph token here: holding it gives no access to the
    // authoring routes.
    const Caller callers[] = {
        {"no token", std::nullopt, 401, refusal("unauthorized", "A graph capability token is required.")},
        {"the control token", std::string(testing::test_control_token), 401, unknown},
        {"a revoked token", "revoked", 401, unknown},
        {"a token of an expired generation", "stale", 422, expired},
        {"a token of another interaction", "other", route.other_status, route.other_answer},
    };
    for (const auto& caller : callers) {
      SCOPED_TRACE(route.name + " with " + caller.name);
      // An empty optional means that no token is handed to the call at all. The view points into
      // the caller entry, which outlives the request.
      std::optional<std::string_view> token;
      if (caller.token) token = *caller.token;
      const auto answer = at.call("POST", route.target, token, route.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, caller.status);
      EXPECT_EQ(answer->body, caller.answer);
    }
  }
  // The body is read before the token is looked at.
  const auto unread = at.call("POST", "/api/graph/edges", std::nullopt, R"({"endpoints":[5,6]})");
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(unread->status, 422);
  // Column 19 is the closing brace of the 19 character body, where the reader learns that
  // clientKey is missing. Getting this answer instead of 401 shows that decoding comes first.
  EXPECT_EQ(unread->body,
            "Failed to deserialize the JSON body into the target type: missing field `clientKey` at line 1 column 19");
  // Bodies are held to the default limit of 2 MiB.
  const std::string padded =
      R"({"clientKey":"k","nodes":[5],"edges":[],"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  // The padding alone is 2097152 bytes, exactly the limit, and the JSON around it pushes the body
  // over. The token is valid, so the 413 comes from the size and not from authority.
  for (const auto* target : {"/api/graph/edges", "/api/graph/layers", "/api/graph/actions"}) {
    SCOPED_TRACE(target);
    const auto too_large = at.call("POST", target, "agent", padded);
    ASSERT_TRUE(too_large.has_value());
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, "Failed to buffer the request body: length limit exceeded");
  }
  // None of the refused calls wrote anything.
  const std::string db = at.database();
  EXPECT_EQ(testing::read_integer(db, "SELECT count(*) FROM edges"), 0);
  // The one layer is the one created during setup; the count would grow if a refused layer call
  // had written.
  EXPECT_EQ(testing::read_integer(db, "SELECT count(*) FROM layers"), 1);
  EXPECT_EQ(testing::read_integer(db, "SELECT count(*) FROM actions WHERE kind!='interaction.context'"), 0);
}

}  // namespace routes_authoring_test
}  // namespace vostrek::graph_server
