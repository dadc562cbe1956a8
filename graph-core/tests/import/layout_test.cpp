/*
 * Checks the in-memory steps of an import: validating a layer's authored layout, turning its edge
 * routes into stored JSON, merging repeated node snapshots, and converting ids, paths and source
 * layer keys. No database is opened; row ids come from small maps written in the tests. Most tests
 * run a table of cases, each starting from a valid value that the case alters, and compare the
 * text from outcome, which is "ok" on success and the full error otherwise. Because whole messages
 * are compared, a case also shows which rule fired first when several are broken.
 */
#include "graph/import/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/graph_error_text.h"

namespace vostrek::graph::import {
namespace import_layout_test {

using graph::testing::outcome;

constexpr std::string_view engine = "graph engine failed: ";

// Adds the prefix that engine errors carry. Refusals with a code of their own, such as
// default_node_outside_layer, are written out without it.
std::string internal(std::string_view text) { return std::string(engine) + std::string(text); }

// Layer "L": nodes a, b, c joined by e1 (a-b) and e2 (b-c); the resolved
// layer also carries e3 (a-c), which the layer's edge list leaves out.
struct LayoutCase {
  std::string name;
  // Receives the edge records as well as the layer, because the route rules depend on both.
  std::function<void(ImportedLayer&, std::vector<ImportedEdge>&)> change;
  std::string expected;
};

// The valid starting point for the table: version 1, no routes, no edge shape and no default node.
// Its placements run from 0 to 1, so the plain case already covers both bounds of the allowed
// range.
ImportedLayer laid_out_layer() {
  ImportedLayer layer;
  layer.id = "L";
  layer.nodes = {"a", "b", "c"};
  layer.edges = {"e1", "e2"};
  ImportedLayerLayout layout;
  layout.version = 1;
  layout.placements = {{"a", 0, 0}, {"b", 0.5, 0.5}, {"c", 1, 1}};
  layer.layout = layout;
  return layer;
}

std::vector<ImportedEdge> resolved_edges() { return {{"e1", {"a", "b"}}, {"e2", {"b", "c"}}, {"e3", {"a", "c"}}}; }

// Leaves the route's shape unset; a case that needs one assigns it afterwards. Empty ends and
// waypoints mean the route names only its edge.
ImportedEdgeRoute route(std::string edge, std::vector<ImportedEdgeEnd> ends = {},
                        std::vector<LayoutPoint> waypoints = {}) {
  return ImportedEdgeRoute{std::move(edge), std::nullopt, std::move(ends), std::move(waypoints)};
}

// Replaces all routes of the layer, so the layout must be present. The returned reference lets a
// case alter the stored route, and it holds only until edge_routes is changed again.
ImportedEdgeRoute& only_route(ImportedLayer& layer, ImportedEdgeRoute r) {
  layer.layout->edge_routes = {std::move(r)};
  return layer.layout->edge_routes.front();
}

// Two messages cover placements. A wrong number of them reports that not every node is placed
// exactly once, while the right number with a repeated or foreign node, or with a coordinate that
// is not a number or is out of range, reports an invalid authored layout. Two placements for three
// nodes give the first; a, b, a give the second.
TEST(ImportedLayout, RulesInOrderFirstFailureWins) {
  const std::string route_error = internal("imported layer L has an invalid edge route: ");
  // Every ordered comparison with NaN is false, so a test of the form y < 0 or y > 1 would let it
  // through. The case that uses it guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<LayoutCase> cases = {
      {"valid as given", [](auto&, auto&) {}, "ok"},
      {"default node outside, no layout",
       [](ImportedLayer& l, auto&) {
         // The default node is checked even when the layer has no layout at all.
         l.layout.reset();
         l.default_node_id = "z";
       },
       "default_node_outside_layer @defaultNodeId: Imported default node must belong to its layer."},
      {"default node outside wins over a bad layout",
       [](ImportedLayer& l, auto&) {
         // Both the default node and the version are wrong here, and the node is the one reported.
         l.default_node_id = "z";
         l.layout->version = 2;
       },
       "default_node_outside_layer @defaultNodeId: Imported default node must belong to its layer."},
      {"default node inside, no layout",
       [](ImportedLayer& l, auto&) {
         l.layout.reset();
         l.default_node_id = "b";
       },
       "ok"},
      {"version 2 before routes and placements",
       [](ImportedLayer& l, auto&) {
         // Three faults at once: the version, the missing placements and a route for an unknown
         // edge. Only the version may be named, so the later rules must not run before it.
         l.layout->version = 2;
         l.layout->placements.clear();
         only_route(l, route("nowhere"));
       },
       internal("imported layer L has unsupported layout version 2")},
      {"edge shape names are case-sensitive", [](ImportedLayer& l, auto&) { l.layout->edge_shape = "Default"; },
       internal("imported layer L has unsupported edge shape \"Default\"")},
      {"edge shape text is escaped", [](ImportedLayer& l, auto&) { l.layout->edge_shape = "a\"b\\c\n"; },
       internal("imported layer L has unsupported edge shape \"a\\\"b\\\\c\\n\"")},
      {"edge shape elbow-vertical", [](ImportedLayer& l, auto&) { l.layout->edge_shape = "elbow-vertical"; }, "ok"},
      {"route of an edge carried but not listed", [](ImportedLayer& l, auto&) { only_route(l, route("e3")); },
       route_error + "edge outside the layer"},
      {"route of a listed edge without edge records",
       [](ImportedLayer& l, std::vector<ImportedEdge>& edges) {
         // The layer still lists e1, but its record is gone. Together with the e3 case above, this
         // shows that an edge needs both a place in the layer's list and a record before it can
         // have a route.
         edges.clear();
         only_route(l, route("e1"));
       },
       route_error + "edge outside the layer"},
      {"second route of one edge",
       [](ImportedLayer& l, auto&) {
         // The repeated route is not next to the first one, so comparing neighbours alone would
         // miss it.
         l.layout->edge_routes = {route("e1"), route("e2"), route("e1")};
       },
       route_error + "duplicate route"},
      {"route shape unknown", [](ImportedLayer& l, auto&) { only_route(l, route("e1")).shape = "zigzag"; },
       route_error + "unsupported shape"},
      {"ends in reverse order",
       [](ImportedLayer& l, auto&) {
         // The edge is recorded as a, b. The ends may come in either order, and a side may be left
         // out.
         only_route(l, route("e1", {{"b", "top"}, {"a", {}}}));
       },
       "ok"},
      {"one end only",
       [](ImportedLayer& l, auto&) {
         only_route(l, route("e1", {{"a", {}}}));
       },
       route_error + "ends are not the edge's two nodes"},
      {"one node twice",
       [](ImportedLayer& l, auto&) {
         // The number of ends is right but b is missing, so counting them is not enough.
         only_route(l, route("e1", {{"a", {}}, {"a", {}}}));
       },
       route_error + "ends are not the edge's two nodes"},
      {"ends of a loop edge name its node twice",
       [](ImportedLayer& l, std::vector<ImportedEdge>& edges) {
         // Ends are compared with the edge's own pair. For an edge from a to a, naming a twice is
         // correct, while the same ends are refused in the previous case, where e1 joins a and b.
         edges = {{"e1", {"a", "a"}}};
         only_route(l, route("e1", {{"a", {}}, {"a", {}}}));
       },
       "ok"},
      {"side center",
       [](ImportedLayer& l, auto&) {
         only_route(l, route("e1", {{"a", "center"}, {"b", "left"}}));
       },
       route_error + "unsupported side"},
      {"waypoints without ends",
       [](ImportedLayer& l, auto&) {
         // The point itself is in range, so the refusal comes from the missing ends. An empty list
         // of ends passes the ends rule, which is why the message speaks of waypoints.
         only_route(l, route("e1", {}, {{0.5, 0.5}}));
       },
       route_error + "invalid waypoints"},
      {"five waypoints",
       [](ImportedLayer& l, auto&) {
         // All five points are in range and only their number is wrong; the case with four corner
         // points is accepted.
         only_route(l, route("e1", {{"a", {}}, {"b", {}}}, std::vector<LayoutPoint>(5, LayoutPoint{0.5, 0.5})));
       },
       route_error + "invalid waypoints"},
      {"waypoint just above 1",
       [](ImportedLayer& l, auto&) {
         // There is no rounding tolerance: 1 is accepted and 1.0000001 is not.
         only_route(l, route("e1", {{"a", {}}, {"b", {}}}, {{1.0000001, 0}}));
       },
       route_error + "invalid waypoints"},
      {"negative waypoint",
       [](ImportedLayer& l, auto&) {
         only_route(l, route("e1", {{"a", {}}, {"b", {}}}, {{0, -0.1}}));
       },
       route_error + "invalid waypoints"},
      {"four waypoints on the bounds",
       [](ImportedLayer& l, auto&) {
         // Reaches the highest accepted count and both bounds in one case, so a stricter
         // comparison on either would fail here.
         only_route(l, route("e1", {{"a", "right"}, {"b", "bottom"}}, {{0, 0}, {1, 1}, {0, 1}, {1, 0}}));
       },
       "ok"},
      {"one placement fewer", [](ImportedLayer& l, auto&) { l.layout->placements.pop_back(); },
       internal("imported layer L layout does not place every node exactly once")},
      {"a node placed twice, another not at all",
       [](ImportedLayer& l, auto&) { l.layout->placements[2].node_id = "a"; },
       internal("imported layer L has an invalid authored layout")},
      {"placement outside the layer", [](ImportedLayer& l, auto&) { l.layout->placements[2].node_id = "z"; },
       internal("imported layer L has an invalid authored layout")},
      {"placement not a number", [nan](ImportedLayer& l, auto&) { l.layout->placements[1].y = nan; },
       internal("imported layer L has an invalid authored layout")},
      {"placement above 1", [](ImportedLayer& l, auto&) { l.layout->placements[1].x = 1.5; },
       internal("imported layer L has an invalid authored layout")},
      {"layout without nodes, placements or routes",
       [](ImportedLayer& l, auto&) {
         // With no nodes, zero placements is a complete layout, so an empty layer passes.
         l.nodes.clear();
         l.edges.clear();
         l.layout->placements.clear();
       },
       "ok"},
  };
  for (const LayoutCase& c : cases) {
    // Built anew for each case, since change edits both values in place.
    ImportedLayer layer = laid_out_layer();
    std::vector<ImportedEdge> edges = resolved_edges();
    c.change(layer, edges);
    EXPECT_EQ(outcome(validate_imported_layout(layer, edges)), c.expected) << c.name;
  }
}

TEST(ImportedLayout, RoutesAreStoredWithRowIdsInImportedOrder) {
  // Node and edge row ids lie in different ranges, so an id looked up in the wrong map would show
  // in the result.
  const std::map<std::string, RowId> nodes = {{"a", 11}, {"b", 12}};
  const std::map<std::string, RowId> edges = {{"e1", 21}, {"e2", 22}};
  EXPECT_EQ(imported_routes(std::nullopt, nodes, edges).value(), std::nullopt);
  ImportedLayerLayout layout;
  layout.version = 1;
  // A layout without routes gives the same empty value as no layout, not the text of an empty
  // array.
  EXPECT_EQ(imported_routes(layout, nodes, edges).value(), std::nullopt);

  // The routes are given as e2, e1 to show that the order is kept and not sorted: edge 22 is
  // stored before edge 21. The ends keep their order too, so b with row id 12 comes before a with
  // 11.
  layout.edge_routes = {route("e2"), route("e1", {{"b", "top"}, {"a", {}}}, {{0.25, 0.75}})};
  layout.edge_routes[0].shape = "straight";
  auto text = imported_routes(layout, nodes, edges);
  ASSERT_TRUE(text && *text) << outcome(text);
  // The first star unwraps the result and the second the optional inside it; the assertion above
  // has checked both.
  const auto stored = nlohmann::json::parse(**text);
  ASSERT_TRUE(stored.is_array());
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0]["edgeId"], 22);
  EXPECT_EQ(stored[0]["shape"], "straight");
  EXPECT_EQ(stored[1]["edgeId"], 21);
  EXPECT_EQ(stored[1]["ends"][0]["nodeId"], 12);
  EXPECT_EQ(stored[1]["ends"][0]["side"], "top");
  EXPECT_EQ(stored[1]["ends"][1]["nodeId"], 11);
  EXPECT_EQ(stored[1]["waypoints"][0]["x"], 0.25);
  EXPECT_EQ(stored[1]["waypoints"][0]["y"], 0.75);
}

TEST(ImportedLayout, RoutesRefuseRowIdsThatNoRowHas) {
  ImportedLayerLayout layout;
  layout.version = 1;
  // One route that names an edge and both of its nodes, so each case can spoil one lookup.
  layout.edge_routes = {route("e1", {{"a", {}}, {"b", {}}})};
  // A row id must be present and positive. An entry of 0 or -2 gives the message for an invalid
  // edge or node, whereas a missing entry gives the one that names the portable id.
  const struct {
    std::map<std::string, RowId> nodes;
    std::map<std::string, RowId> edges;
    std::string expected;
  } cases[] = {
      {{{"a", 1}, {"b", 2}}, {{"e1", 0}}, internal("invalid imported edge")},
      {{{"a", 1}, {"b", -2}}, {{"e1", 3}}, internal("invalid imported node")},
      {{{"a", 1}, {"b", 2}}, {}, internal("imported portable id e1 was not materialized")},
      {{{"a", 1}}, {{"e1", 3}}, internal("imported portable id b was not materialized")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(imported_routes(layout, c.nodes, c.edges)), c.expected);
}

// Sets only the id and the descriptive fields. Two of these agree with each other, so any conflict
// or merge comes from what a test adds.
ImportedNode snapshot(std::string id = "n") {
  ImportedNode node;
  node.id = std::move(id);
  node.kind = "concept";
  node.icon = "box";
  node.title = "Title";
  node.detail = "Detail";
  return node;
}

// Everything but the id and the length is fixed, so two assets with one id can differ only in
// length.
ImportedDetailAsset asset(std::string id, std::uint64_t length = 10) {
  return ImportedDetailAsset{std::move(id), std::string(64, 'a'), "image/png", length, "generated", "a.png"};
}

// Kind, icon, title and detail must be equal in both snapshots. A client key, authored detail or
// artifact conflicts when both snapshots have one and the two differ; the next test covers values
// that only one side has.
TEST(ImportedNodeRegistry, LaterSnapshotsMustAgreeAndOnlyAdd) {
  const nlohmann::json detail = {{"version", 1}};
  const struct {
    std::string name;
    std::function<void(ImportedNode&, ImportedNode&)> change;  // first, second
  } refusals[] = {
      {"title differs", [](auto&, ImportedNode& b) { b.title = "Other"; }},
      {"kind differs", [](auto&, ImportedNode& b) { b.kind = "file"; }},
      {"icon differs", [](auto&, ImportedNode& b) { b.icon = "star"; }},
      {"detail differs", [](auto&, ImportedNode& b) { b.detail = "x"; }},
      {
          "both client keys differ",
          [](ImportedNode& a, ImportedNode& b) {
            a.client_key = "k1";
            b.client_key = "k2";
          },
      },
      {
          "both authored details differ",
          [&](ImportedNode& a, ImportedNode& b) {
            a.authored_detail = detail;
            b.authored_detail = nlohmann::json{{"version", 2}};
          },
      },
      {
          "both artifacts differ",
          [](ImportedNode& a, ImportedNode& b) {
            a.artifact = nlohmann::json{{"kind", "url"}};
            b.artifact = nlohmann::json{{"kind", "pdf"}};
          },
      },
      {
          "shared asset id with another length",
          [](ImportedNode& a, ImportedNode& b) {
            a.authored_detail_assets = {asset("x", 10)};
            // The new asset y stands before the conflicting x. Assets are thus matched by id and
            // not by position, and y must not be kept when x is refused.
            b.authored_detail_assets = {asset("y"), asset("x", 11)};
          },
      },
  };
  for (const auto& c : refusals) {
    ImportedNode first = snapshot();
    ImportedNode second = snapshot();
    c.change(first, second);
    ImportedNodeRegistry registry;
    ASSERT_TRUE(register_imported_node(registry, first)) << c.name;
    EXPECT_EQ(outcome(register_imported_node(registry, second)),
              internal("imported node snapshot changed for one portable ID"))
        << c.name;
    // Comparing the whole snapshot catches a merge that began before the conflict was found.
    EXPECT_EQ(registry.at("n"), first) << c.name << ": a refused snapshot leaves the stored one";
  }
}

TEST(ImportedNodeRegistry, MergesWhatTheStoredSnapshotLacked) {
  const nlohmann::json detail = {{"version", 1}};
  {  // only the later one has a client key, an artifact and new assets
    ImportedNode first = snapshot();
    first.authored_detail_assets = {asset("x")};
    ImportedNode second = snapshot();
    second.client_key = "k";
    second.artifact = nlohmann::json{{"kind", "url"}};
    // The stored list becomes x, y, z: stored assets stay in front and new ones follow in the
    // order they arrive. x is already known and equal, so it is not added again. The second y,
    // with length 99, neither replaces the first nor causes a refusal.
    second.authored_detail_assets = {asset("y"), asset("x"), asset("z"), asset("y", 99)};
    ImportedNodeRegistry registry;
    ASSERT_TRUE(register_imported_node(registry, first));
    ASSERT_TRUE(register_imported_node(registry, second));
    const ImportedNode& merged = registry.at("n");
    EXPECT_EQ(merged.client_key, "k");
    EXPECT_EQ(merged.artifact, second.artifact);
    ASSERT_EQ(merged.authored_detail_assets.size(), 3U);
    EXPECT_EQ(merged.authored_detail_assets[0].asset_id, "x");
    // Compares the full asset, not just its id, to show that the y of length 10 was kept.
    EXPECT_EQ(merged.authored_detail_assets[1], asset("y"));
    EXPECT_EQ(merged.authored_detail_assets[2].asset_id, "z");
  }
  {  // a stored client key stays when the later one has none
    ImportedNode first = snapshot();
    first.client_key = "k";
    ImportedNodeRegistry registry;
    ASSERT_TRUE(register_imported_node(registry, first));
    ASSERT_TRUE(register_imported_node(registry, snapshot()));
    EXPECT_EQ(registry.at("n").client_key, "k");
  }
  // The merged node counts as omitted only if neither snapshot has the detail and at least one
  // says it was omitted. An omission followed by the detail therefore ends with the detail present
  // and the flag false.
  const struct {
    std::string name;
    bool first_has_detail, first_omitted, second_has_detail, second_omitted;
    bool merged_has_detail, merged_omitted;
  } omissions[] = {
      {"detail kept, later omission ignored", true, false, false, true, true, false},
      {"omitted first, detail later", false, true, true, false, true, false},
      {"omitted in both", false, true, false, true, false, true},
      {"omitted later, no detail anywhere", false, false, false, true, false, true},
      {"never omitted", false, false, false, false, false, false},
  };
  for (const auto& c : omissions) {
    ImportedNode first = snapshot();
    if (c.first_has_detail) first.authored_detail = detail;
    first.authored_detail_omitted = c.first_omitted;
    ImportedNode second = snapshot();
    if (c.second_has_detail) second.authored_detail = detail;
    second.authored_detail_omitted = c.second_omitted;
    ImportedNodeRegistry registry;
    ASSERT_TRUE(register_imported_node(registry, first)) << c.name;
    ASSERT_TRUE(register_imported_node(registry, second)) << c.name;
    EXPECT_EQ(registry.at("n").authored_detail.has_value(), c.merged_has_detail) << c.name;
    EXPECT_EQ(registry.at("n").authored_detail_omitted, c.merged_omitted) << c.name;
  }
}

// The smallest accepted row id is 1; zero and negative values are refused with a message that
// names the kind of id.
TEST(ImportedIdentity, RowIdsBecomeTypedIdsOnlyWhenPositive) {
  EXPECT_EQ(outcome(imported_node_id(0)), internal("imported node identifier is invalid"));
  EXPECT_EQ(outcome(imported_node_id(-4)), internal("imported node identifier is invalid"));
  EXPECT_EQ(outcome(imported_layer_id(0)), internal("imported layer identifier is invalid"));
  EXPECT_EQ(outcome(imported_action_id(-1)), internal("imported action identifier is invalid"));
  EXPECT_EQ(imported_node_id(1).value(), NodeId::unchecked(1));
  EXPECT_EQ(imported_layer_id(7).value(), LayerId::unchecked(7));
  EXPECT_EQ(imported_action_id(9).value(), ActionId::unchecked(9));
}

// The leading "occurrence" turns into submittedInputs[index].source. The layer, interaction node
// and action members keep their name without "presenting", so presentingLayerId ends in layerId.
// For presentingNodeId the path stops at source.
TEST(ImportedIdentity, OccurrencePathsNameTheSourceMember) {
  const struct {
    std::size_t index;
    std::string_view path;
    std::string_view expected;
  } cases[] = {
      {3, "occurrence.presentingLayerId", "submittedInputs[3].source.layerId"},
      {0, "occurrence.presentingInteractionNodeId", "submittedInputs[0].source.interactionNodeId"},
      {12, "occurrence.actionId", "submittedInputs[12].source.actionId"},
      {3, "occurrence", "submittedInputs[3].source"},
      {1, "occurrence.presentingNodeId", "submittedInputs[1].source"},
  };
  for (const auto& c : cases) EXPECT_EQ(imported_occurrence_path(c.index, c.path), c.expected) << c.path;
}

nlohmann::json mount(std::string_view action, std::string_view node, std::optional<std::string_view> layer) {
  // The doubled braces matter: nlohmann::json reads a list of pairs as an object, while a single
  // pair of strings would become an array of two.
  nlohmann::json bound = {{"clientKey", action}, {"sourceNode", {{"clientKey", node}}}};
  // Without a layer the member is left out entirely, not stored as null.
  if (layer) bound["sourceLayer"] = {{"clientKey", *layer}};
  return {{"component", "c"}, {"capability", {{"kind", "navigate"}, {"action", bound}}}};
}

// A mount counts only if it names both this action and this node. The layer keys of the mounts
// that count must agree: L1 and L1 give L1, while L1 and L2 are a conflict. Entries of another
// shape are passed over without an error.
TEST(ImportedSourceLayerKey, CountsOnlyMountsBindingThisActionOnThisNode) {
  ImportedAction action;
  action.id = "act";
  action.client_key = "go";
  const std::string conflict =
      "imported_source_layer_key_conflict @authoredDetail: One imported action cannot bind conflicting source layer "
      "keys.";
  const struct {
    std::string name;
    std::optional<std::string> node_key;
    std::optional<nlohmann::json> mounts;  // none: no authored detail
    std::string expected;
  } cases[] = {
      {"no authored detail", "nk", std::nullopt, "none"},
      {"no mounts member", "nk", nlohmann::json(), "none"},
      {"two mounts, one key", "nk", nlohmann::json::array({mount("go", "nk", "L1"), mount("go", "nk", "L1")}), "L1"},
      {"two mounts, two keys", "nk", nlohmann::json::array({mount("go", "nk", "L1"), mount("go", "nk", "L2")}),
       conflict},
      {"other action and other node passed over", "nk",
       nlohmann::json::array({mount("other", "nk", "L1"), mount("go", "other", "L2"), mount("go", "nk", "L3")}), "L3"},
      {"node without client key matched by its id", std::nullopt, nlohmann::json::array({mount("go", "node-1", "L1")}),
       "L1"},
      {"node key, not its id", "nk", nlohmann::json::array({mount("go", "node-1", "L1")}), "none"},
      {"no source layer", "nk", nlohmann::json::array({mount("go", "nk", std::nullopt)}), "none"},
      {"mounts of other shapes", "nk", nlohmann::json::array({1, "x", nlohmann::json{{"capability", 3}}}), "none"},
  };
  for (const auto& c : cases) {
    // The id differs from the client key "nk", which lets the cases tell the two apart. The id is
    // matched only when the node has no client key.
    ImportedNode node = snapshot("node-1");
    node.client_key = c.node_key;
    if (c.mounts) {
      node.authored_detail = nlohmann::json{{"version", 1}};
      // A null value in the table means that the detail exists but has no mounts member, so
      // nothing is assigned.
      if (!c.mounts->is_null()) (*node.authored_detail)["mounts"] = *c.mounts;
    }
    auto key = imported_source_layer_key(node, action);
    // Folds three results into one string: the key found, "none" for success without a key, or the
    // error text.
    EXPECT_EQ(key ? key->value_or("none") : outcome(key), c.expected) << c.name;
  }
  // An action without client key is matched by its id.
  action.client_key.reset();
  ImportedNode node = snapshot("nk");
  // Neither side has a client key now, so "act" and "nk" are matched as ids.
  node.authored_detail = nlohmann::json{{"mounts", nlohmann::json::array({mount("act", "nk", "L9")})}};
  EXPECT_EQ(imported_source_layer_key(node, action).value(), "L9");
}

// Members keep the order of the nodes, and the flag depends only on whether an artifact is set.
TEST(ImportedRendererMembers, PairsEachNodeWithWhetherItIsAnArtifact) {
  ImportedNode plain = snapshot("p");
  ImportedNode artifact = snapshot("f");
  artifact.artifact = nlohmann::json{{"kind", "url"}};
  const std::vector<ImportedNode> nodes = {plain, artifact};
  const auto members = imported_renderer_members(nodes);
  ASSERT_EQ(members.size(), 2U);
  EXPECT_EQ(members[0].id, "p");
  EXPECT_FALSE(members[0].has_artifact);
  EXPECT_EQ(members[1].id, "f");
  EXPECT_TRUE(members[1].has_artifact);
}

}  // namespace import_layout_test
}  // namespace vostrek::graph::import
