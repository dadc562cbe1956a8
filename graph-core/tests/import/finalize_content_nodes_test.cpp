// The second phase of a finalisation: content nodes and their pinned
// visual assets.
#include <gtest/gtest.h>

#include <functional>

#include "import/finalize_fixture.h"

namespace vostrek::graph::import {
namespace import_finalize_content_nodes_test {

using graph::testing::outcome;
using testing::content;
using testing::image_icon_json;
using testing::Json;
using testing::package;
using testing::shown;
using testing::turn;
using testing::view;

// Adds nothing of its own; it gives the suite its name, and the staging and finalising helpers
// come from the base fixture.
class FinalizeContentNodes : public testing::FinalizeFixture {};

// Expected to be appended to a node's detail. The two leading line breaks set it off as a
// paragraph of its own.
constexpr std::string_view omission =
    "\n\n_Visual detail omitted from the exported conversation because it contained a private project path._";

// Two turns show five nodes, one of them twice. The test follows where each visual ends up: detail
// images in one table, icons of nodes, actions and the response in another, and the bytes once per
// distinct content.
TEST_F(FinalizeContentNodes, InsertsEachNodeOnceWithItsPinnedAssets) {
  const ImportedDetailAsset photo = staged_asset("photo", "photo bytes");
  const ImportedDetailAsset logo = staged_asset("logo", "<svg/>", "image/svg+xml");
  const ImportedDetailAsset badge = staged_asset("badge", "badge bytes");
  const ImportedDetailAsset tool = staged_asset("tool", "tool bytes");
  ImportedDetailAsset same_photo = photo;  // one digest under a second asset id
  // Both ids refer to the same staged bytes, so they need two associations but only one stored
  // content.
  same_photo.asset_id = "pic";

  // This node pins two assets for different reasons: the photo because its detail package shows
  // it, the logo because its icon does.
  ImportedNode n1 = content("n1");
  n1.client_key = "authored-n1";
  n1.icon = image_icon_json(logo);
  n1.authored_detail = package({photo});
  n1.authored_detail_assets = {photo, logo};
  ImportedNode n1_again = content("n1");  // later copy: no key, detail or assets
  n1_again.icon = n1.icon;
  ImportedNode n2 = content("n2");
  n2.authored_detail = package({same_photo});
  n2.authored_detail_assets = {same_photo};
  n2.authored_detail_omitted = true;  // with its detail at hand, nothing to note
  ImportedNode n3 = content("n3");
  // Flagged as omitted and without any detail package, so this is the node that must receive the
  // note.
  n3.authored_detail_omitted = true;
  ImportedNode n4 = content("n4");
  n4.artifact = Json{{"kind", "url"}, {"source", {{"url", "https://example.com/"}}}};
  ImportedNode n5 = content("n5");
  // The node itself does not show this asset. It is pinned here because an action starting at the
  // node uses it as icon.
  n5.authored_detail_assets = {tool};

  ImportedAcceptedView first = view("i0", {shown("A", {n1, n2, n5}), shown("F", {n4})});
  // The second layer holds the node with the artifact, so its renderer is set to match.
  first.layers[1].layer.renderer = "artifact";
  first.root_action.icon = image_icon_json(badge);
  // The response icon is pinned on the root action, not on a content node, and its association is
  // later found on the interaction node i0.
  first.root_action.icon_asset = badge;
  ImportedAction tool_action = testing::action("use-tool", "n5");
  tool_action.icon = image_icon_json(tool);
  first.layers[0].actions = {tool_action};
  stage({turn("t0", "i0", first), turn("t1", "i1", view("i1", {shown("B", {n1_again, n3})}))});

  auto state = finalize(2);
  ASSERT_TRUE(state) << outcome(state);
  // Owners are stored as database ids, so they are looked up before the expected rows can be
  // written.
  const std::string i0 = id_of("nodes", "i0");
  const std::string i1 = id_of("nodes", "i1");
  // One row per node, with n1 owned by i0 although i1 shows it again. Its detail is kept even
  // though the later copy has none. The fourth field tells whether authored detail is stored,
  // which holds for n1 and n2 only.
  EXPECT_EQ(rows("SELECT client_key||'|'||owner_interaction_id||'|'||title||'|'||(authored_detail IS NOT NULL)||'|'||"
                 "ifnull(artifact,'-') FROM nodes WHERE kind='concept' ORDER BY client_key"),
            (std::vector<std::string>{
                "n1|" + i0 + "|Title n1|1|-", "n2|" + i0 + "|Title n2|1|-", "n3|" + i1 + "|Title n3|0|-",
                "n4|" + i0 + "|Title n4|0|{\"kind\":\"url\",\"source\":{\"url\":\"https://example.com/\"}}",
                "n5|" + i0 + "|Title n5|0|-"}));
  // Both nodes carry the omitted flag, but n2 still has its authored detail and so its text stays
  // unchanged.
  EXPECT_EQ(rows("SELECT detail FROM nodes WHERE client_key IN ('n2','n3') ORDER BY client_key"),
            (std::vector<std::string>{"Detail n2", "Detail n3" + std::string(omission)}));
  // The nodes table uses the portable id as client key, and the key given by the author is kept in
  // this separate table. A node without one is recorded under its id, as n2 is.
  EXPECT_EQ(
      rows("SELECT n.client_key||'>'||k.client_key||'|'||k.import_id FROM imported_node_client_keys k JOIN "
           "nodes n ON n.id=k.node_id ORDER BY n.client_key"),
      (std::vector<std::string>{"n1>authored-n1|imp-1", "n2>n2|imp-1", "n3>n3|imp-1", "n4>n4|imp-1", "n5>n5|imp-1"}));
  // The same photo appears under two asset ids. Its text "photo bytes" is 11 bytes long, which is
  // the length expected in both rows.
  EXPECT_EQ(rows("SELECT n.client_key||'|'||a.asset_id||'|'||a.byte_length FROM authored_detail_assets a JOIN nodes "
                 "n ON n.id=a.node_id ORDER BY n.client_key"),
            (std::vector<std::string>{"n1|photo|11", "n2|pic|11"}));
  // Each of the three ways to pin an icon gives one row: the response's on i0, the node's own on
  // n1, and the action's on its source node n5.
  EXPECT_EQ(rows("SELECT n.client_key||'|'||a.asset_id FROM graph_icon_assets a JOIN nodes n ON n.id=a.node_id "
                 "ORDER BY n.client_key"),
            (std::vector<std::string>{"i0|badge", "n1|logo", "n5|tool"}));
  // Photo, logo, badge and tool; the second name for the photo adds no content.
  EXPECT_EQ(count("authored_detail_asset_contents"), 4);
  for (const char* key : {"n1", "n2", "n3", "n4", "n5"}) {
    // The returned state must map each portable id to the database id that was really inserted.
    EXPECT_EQ(std::to_string(state->node_ids.at(key)), id_of("nodes", key)) << key;
  }
  EXPECT_TRUE(state->registry.empty());
}

// One way to spoil a valid turn, together with the error it must lead to.
struct Refusal {
  std::string name;
  // Changes the first turn's view, given the fixture to stage bytes with.
  std::function<void(testing::FinalizeFixture&, ImportedTurn&)> change;
  // Compared with the start of the outcome only, so the message may go on after it.
  std::string expected;
};

// Every case starts from the same small turn with one node and changes it just before staging. A
// pin has to agree with the icon or package that names it and also with the staged bytes, and the
// cases break these links one by one.
TEST_F(FinalizeContentNodes, RefusesPinsThatDisagree) {
  // The return type is spelled out as a reference. Without it the lambda would return a copy, and
  // the changes would never reach the turn.
  const auto node_of = [](ImportedTurn& t) -> ImportedNode& { return t.accepted_view->layers[0].nodes[0]; };
  const std::vector<Refusal> cases = {
      {"symbol response icon with pinned content",
       [](auto& f, ImportedTurn& t) {
         t.accepted_view->root_action.icon = "star";
         t.accepted_view->root_action.icon_asset = f.staged_asset("a", "bytes");
       },
       "import_icon_asset_unexpected @rootAction.iconAsset: Icon content requires an image icon."},
      {"response image icon without pinned content",
       [](auto& f, ImportedTurn& t) { t.accepted_view->root_action.icon = image_icon_json(f.staged_asset("a", "b")); },
       "import_icon_pin_missing @rootAction.icon: Imported response image icon requires its pinned content."},
      {"response image icon pinning other bytes",
       [](auto& f, ImportedTurn& t) {
         // Both assets are called "a" but hold different bytes, so the icon names one content and
         // the pin another.
         t.accepted_view->root_action.icon = image_icon_json(f.staged_asset("a", "one"));
         t.accepted_view->root_action.icon_asset = f.staged_asset("a", "two");
       },
       "import_icon_pin_mismatch @rootAction.icon: Response icon content does not match its pin."},
      {"response icon pin of another length than its bytes",
       [](auto& f, ImportedTurn& t) {
         // The icon is built before the length is altered. The pin then claims 6 bytes where
         // "bytes" has 5, so it still names the right content and fails only against what was
         // staged.
         ImportedDetailAsset pin = f.staged_asset("a", "bytes");
         t.accepted_view->root_action.icon = image_icon_json(pin);
         pin.byte_length = 6;
         t.accepted_view->root_action.icon_asset = pin;
       },
       "import_asset_content_mismatch @rootAction.iconAsset: Response icon does not match staged bytes."},
      {"response icon bytes never staged",
       [](auto&, ImportedTurn& t) {
         // Written by hand instead of through staged_asset, so icon and pin agree with each other
         // but no bytes exist for them.
         ImportedDetailAsset pin{"a", std::string(64, 'c'), "image/png", 4, "user", "a.png"};
         t.accepted_view->root_action.icon = image_icon_json(pin);
         t.accepted_view->root_action.icon_asset = pin;
       },
       "import_asset_content_missing @authoredDetailAssets: Imported visual asset content was not staged for this "
       "import."},
      {"node image icon not among its assets",
       [&](auto& f, ImportedTurn& t) { node_of(t).icon = image_icon_json(f.staged_asset("a", "bytes")); },
       "import_icon_pin_missing @icon: Imported image icon requires its pinned visual content."},
      {"action image icon not among its source node's assets",
       [](auto& f, ImportedTurn& t) {
         // The action starts at node n, which has no assets, so there is nothing its icon could be
         // pinned to.
         ImportedAction act = testing::action("act", "n");
         act.icon = image_icon_json(f.staged_asset("a", "bytes"));
         t.accepted_view->layers[0].actions = {act};
       },
       "import_icon_pin_missing @icon: Imported image icon requires its pinned visual content."},
      {"Detail image without its pinned asset",
       [&](auto& f, ImportedTurn& t) { node_of(t).authored_detail = package({f.staged_asset("a", "bytes")}); },
       "import_detail_pin_missing @authoredDetailAssets: Every imported Detail image requires its exact pinned "
       "content association."},
      {"Detail image and action icon pinning one asset id with other bytes",
       [&](auto& f, ImportedTurn& t) {
         // The node pins the detail bytes under the id "a", while its action's icon uses the same
         // id for other bytes. One node cannot hold both under one id.
         const ImportedDetailAsset detail = f.staged_asset("a", "detail bytes");
         ImportedDetailAsset icon = f.staged_asset("a", "icon bytes");
         node_of(t).authored_detail = package({detail});
         node_of(t).authored_detail_assets = {detail};
         ImportedAction act = testing::action("act", "n");
         act.icon = image_icon_json(icon);
         t.accepted_view->layers[0].actions = {act};
       },
       "import_asset_pin_conflict @authoredDetailAssets: A node's Detail and image icons must pin the same bytes for "
       "a shared asset identity."},
      {"asset of another media type than its staged bytes",
       [&](auto& f, ImportedTurn& t) {
         ImportedDetailAsset asset = f.staged_asset("a", "bytes");
         // Changed after staging but before the package is built, so package and pin agree and
         // only the staged content contradicts them.
         asset.media_type = "image/jpeg";
         node_of(t).authored_detail = package({asset});
         node_of(t).authored_detail_assets = {asset};
       },
       "import_asset_content_mismatch @authoredDetailAssets: Imported visual asset reference does not match staged "
       "content."},
      {"asset that neither the package nor an icon names",
       [&](auto& f, ImportedTurn& t) { node_of(t).authored_detail_assets = {f.staged_asset("a", "bytes")}; },
       "import_asset_pin_mismatch @authoredDetailAssets: Imported visual asset reference does not match its canonical "
       "package."},
      {"asset whose bytes were never staged",
       [&](auto&, ImportedTurn& t) {
         node_of(t).authored_detail_assets = {{"a", std::string(64, 'd'), "image/png", 4, "user", "a.png"}};
       },
       "import_asset_content_missing @authoredDetailAssets: Imported visual asset content was not staged for this "
       "import."},
      {"node id of an interaction node",
       [&](auto&, ImportedTurn& t) {
         // The layer's list of nodes is renamed along with the node, so the clash with the
         // interaction's id is the only thing wrong.
         node_of(t).id = "i0";
         t.accepted_view->layers[0].layer.nodes = {"i0"};
       },
       "graph engine failed: imported node ID collides with an interaction node ID"},
      {"node shown again with another title",
       [&](auto&, ImportedTurn& t) {
         // Uses the same portable id as the first layer's node. Showing a node twice is allowed,
         // as long as the copies do not disagree on the title.
         ImportedNode other = content("n");
         other.title = "Other";
         t.accepted_view->layers.push_back(shown("B", {other}));
       },
       "graph engine failed: imported node snapshot changed for one portable ID"},
      {"file artifact without its fingerprint",
       [&](auto&, ImportedTurn& t) {
         // The file source comes without a fingerprint. The URL artifact in the test above has
         // none either and is accepted.
         node_of(t).artifact = Json{{"kind", "pdf"}, {"source", {{"file", "a.pdf"}}}};
         t.accepted_view->layers[0].layer.renderer = "artifact";
       },
       "artifact_fingerprint_missing @artifact.fingerprint"},
  };
  for (const Refusal& c : cases) {
    // A case must not find nodes or staged bytes left by the one before it, so the store is
    // emptied before any asset is staged.
    reset();
    ImportedTurn first = turn("t0", "i0", view("i0", {shown("A", {content("n")})}));
    c.change(*this, first);
    stage({first});
    auto state = finalize(2);
    // Cuts the outcome to the length of the expected text before comparing, and prints it in full
    // with the case name on failure.
    EXPECT_EQ(outcome(state).substr(0, c.expected.size()), c.expected) << c.name << ": " << outcome(state);
  }
}

}  // namespace import_finalize_content_nodes_test
}  // namespace vostrek::graph::import
