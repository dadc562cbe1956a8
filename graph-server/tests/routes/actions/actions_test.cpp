// POST "/api/graph/actions": the draft shape checks, image icons that need
// the visual-assets service, symbol icons that do not, revisions under a
// client key and accepted actions that stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/authoring_server.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_actions_actions_test {

using namespace std::chrono_literals;
using testing::finding;
using testing::refusal;

// Posts a series of action bodies to one running server and compares each status and body exactly.
// The interaction, nodes, edge and layer are created first because the bodies name them by fixed
// ids. The cases share one store and depend on their order: the early ones are refused, the symbol
// icon case creates action 1, the next revises it, and the last finds it accepted. The closing
// queries confirm that a single authored row remains. The constant here is the opening that both
// answers to undecodable bodies share.
const std::string reader = "Failed to deserialize the JSON body into the target type: ";

TEST(AddAction, ChecksShapeIconsAndHistory) {
  testing::AuthoringServer at;
  // A port of 0 means the server did not come up, and its stderr is then shown as the reason.
  ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
  // Ids are handed out in order on a fresh store: the interaction is node 1 and the two nodes
  // below are 2 and 3. The request bodies rely on these numbers.
  ASSERT_EQ(at.interaction(5), 1);
  const auto epoch = at.mint(1, "agent");
  ASSERT_EQ(at.node(1, epoch, "a"), 2);
  ASSERT_EQ(at.node(1, epoch, "b"), 3);
  // This becomes edge 1, which the layer body lists.
  const auto edge = at.call("POST", "/api/graph/edges", "agent", R"({"clientKey":"ab","endpoints":[2,3]})");
  ASSERT_TRUE(edge && edge->status == 200);
  // This becomes layer 1, the target that the root actions below point at.
  const auto layer = at.call("POST", "/api/graph/layers", "agent",
                             R"({"clientKey":"main","nodes":[2,3],"edges":[1],"layout":{"version":1,"edgeShape":)"
                             R"("straight","placements":[{"nodeId":2,"x":0,"y":0},{"nodeId":3,"x":1,"y":1}]}})");
  ASSERT_TRUE(layer && layer->status == 200) << (layer ? layer->body : "no answer");

  // The text stops after a comma, so each case must append at least one member and the closing
  // brace.
  const std::string root = R"({"clientKey":"root","sourceNodeId":1,"kind":"navigate","relation":"expand",)"
                           R"("targetLayerId":1,)";
  // The icon is a JSON string that itself holds escaped JSON. With kind, assetId and fit it is
  // taken as an image; a later case carrying the kind alone is treated as a symbol name and gets
  // unsupported_icon instead of 503.
  const std::string image = R"(,"icon":"{\"kind\":\"image\",\"assetId\":\"logo\",\"fit\":\"contain\"}"})";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    std::string sql_before = {};
  };
  // The columns in the first two answers follow from the bodies. Without a kind the reader notices
  // at the closing brace, character 52 of 52. With the kind jump it stops at the closing quote of
  // that value, character 50. Changing a body's text therefore changes its expected column.
  const Case cases[] = {
      {"no kind", R"({"clientKey":"root","sourceNodeId":1,"label":"Open"})", 422,
       reader + "missing field `kind` at line 1 column 52"},
      {"an unknown kind", R"({"clientKey":"root","sourceNodeId":1,"kind":"jump","label":"Open"})", 422,
       reader + "kind: unknown variant `jump`, expected one of `navigate`, `invoke`, `input`, `interaction.context` "
                "at line 1 column 50"},
      {"the kind reserved for graph control",
       R"({"clientKey":"c","sourceNodeId":1,"kind":"interaction.context","label":"Open"})", 422,
       finding("control_only_action", "kind",
               "interaction.context actions are immutable input records created only by graph control.")},
      {"a root that references",
       R"({"clientKey":"root","sourceNodeId":1,"kind":"navigate","relation":"reference",)"
       R"("label":"Open","targetLayerId":1})",
       422,
       finding("invalid_root_action", "relation",
               "The interaction root action must be navigate with relation=expand.")},
      {"a navigate action without a target",
       R"({"clientKey":"more","sourceNodeId":2,"sourceLayerId":1,)"
       R"("kind":"navigate","relation":"expand","label":"More"})",
       422,
       finding("missing_target_layer", "targetLayerId",
               "A navigate action needs a target layer. Submit or select the layer, then retry with its target.")},
      {"an image icon while no visual-assets service is registered", root + R"("label":"Open")" + image, 503,
       refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.")},
      {"an icon that only looks like an image is a symbol name",
       root + R"("label":"Open","icon":"{\"kind\":\"image\"}"})", 422,
       finding("unsupported_icon", "icon",
               "Use a supported symbol such as compass or box, a registered image icon, or discover icons through "
               "graph.icons.discover.")},
      {"a symbol icon by its alias", root + R"("label":"Open","icon":"file-pen"})", 200,
       R"({"action":{"id":1,"clientKey":"root","sourceNodeId":1,"sourceLayerId":null,"kind":"navigate",)"
       R"("relation":"expand","label":"Open","variant":"pill","icon":"file-edit","description":null,)"
       R"("targetLayerId":1,"interactionText":null,"state":"draft"}})"},
      {"the same key revised", root + R"("label":"Start","variant":"card","description":"Begins here."})", 200,
       R"({"action":{"id":1,"clientKey":"root","sourceNodeId":1,"sourceLayerId":null,"kind":"navigate",)"
       R"("relation":"expand","label":"Start","variant":"card","icon":null,"description":"Begins here.",)"
       R"("targetLayerId":1,"interactionText":null,"state":"draft"}})"},
      {"an accepted action cannot be revised", root + R"("label":"Again"})", 422,
       finding("immutable_action", "action",
               "This action was already accepted. Create a new node and action instead of editing history."),
       "UPDATE actions SET state='accepted' WHERE id=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The SQL runs right before its own request, so the accepted state is in place for the last
    // case and not for the revision before it.
    if (!c.sql_before.empty()) testing::write_sql(at.database(), c.sql_before);
    const auto answer = at.call("POST", "/api/graph/actions", "agent", c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  // One row proves that the refused bodies stored nothing and that the revision reused row 1. The
  // icon is NULL because the revising body had none: a revision replaces the optional fields
  // instead of merging them. The label is still Start, so the refused Again left no trace.
  EXPECT_EQ(testing::read_rows(at.database(),
                               "SELECT id,client_key,label,variant,icon,description,state FROM actions "
                               "WHERE kind!='interaction.context'"),
            (std::vector<std::string>{"1|root|Start|card|NULL|Begins here.|accepted"}));
  EXPECT_EQ(testing::read_integer(at.database(), "SELECT count(*) FROM authored_detail_assets"), 0);
}

}  // namespace routes_actions_actions_test
}  // namespace vostrek::graph_server
