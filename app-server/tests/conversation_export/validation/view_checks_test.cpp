// Single actions and questions, and whole accepted views: one broken rule
// per row, the paths and messages as reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conversation_export/validation/export_fixture.h"
#include "support/json/record.h"

namespace view_checks_test {

using namespace export_fixture;
namespace vjson = vostrek::json;

// Goes through text instead of converting the json value directly, so a test value passes the same
// reader as a line of an export file would. A value the reader rejects throws here, which keeps a
// badly built row from looking like a result of the validator.
template <class T>
T read(const json& value) {
  auto record = vjson::read_text<T>(value.dump(), vjson::Profile::app);
  if (!record) throw std::runtime_error(record.error().message);
  return std::move(*record);
}

// Two calls with the same id give equal records unless the title differs. The node identity rows
// depend on this.
json node(const std::string& id, const std::string& title = "Bed") {
  return {{"id", id},       {"kind", "task"},    {"icon", "sprout"},
          {"title", title}, {"detail", "Soil."}, {"state", "accepted"}};
}

// A layer of the given nodes with edges "e<i>" between the given pairs.
json layer_of(const std::string& id, const std::vector<std::string>& nodes,
              const std::vector<std::pair<std::string, std::string>>& edges = {}) {
  // A layer is written twice over: the inner "layer" lists ids, and the outer arrays hold the
  // records for those ids. Both sides must have the same ids in the same order, so an edit that
  // adds a node or an edge has to touch both.
  json out = {{"layer", {{"id", id}, {"nodes", nodes}, {"edges", json::array()}, {"state", "accepted"}}},
              {"nodes", json::array()},
              {"edges", json::array()},
              {"actions", json::array()}};
  for (const auto& n : nodes) out["nodes"].push_back(node(n));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // substr(6) cuts off "layer:", so edge 0 of "layer:a" becomes "edge:a-0", the id the route
    // rows name. An id shorter than six characters would throw here.
    const std::string edge_id = "edge:" + id.substr(6) + "-" + std::to_string(i);
    out["layer"]["edges"].push_back(edge_id);
    out["edges"].push_back({{"id", edge_id}, {"endpoints", {edges[i].first, edges[i].second}}, {"state", "accepted"}});
  }
  return out;
}

// Sets a source layer in every case; rows about a missing one erase it afterwards. The caller must
// push the action into the layer it names, since nothing here ties the two together.
json navigate(const std::string& id, const std::string& source_node, const std::string& source_layer,
              const std::string& target, const std::string& relation = "expand") {
  return {{"id", id},           {"sourceNodeId", source_node}, {"sourceLayerId", source_layer},
          {"kind", "navigate"}, {"relation", relation},        {"label", "Go"},
          {"variant", "chip"},  {"targetLayerId", target},     {"state", "accepted"}};
}

// The result has neither a relation nor a target layer, because those belong to navigate actions.
// A row that needs a reuse policy or input bindings adds them to the finished value.
json invoke(const std::string& id, const std::string& source_node, const std::string& source_layer) {
  return {{"id", id},       {"sourceNodeId", source_node}, {"sourceLayerId", source_layer}, {"kind", "invoke"},
          {"label", "Run"}, {"variant", "chip"},           {"interactionText", "Plant it"}, {"state", "accepted"}};
}

// The smallest question that can be asked: a text control with a prompt and no options. Here it
// serves as the target of an invoke's input bindings.
json input_action(const std::string& id, const std::string& source_node, const std::string& source_layer) {
  return {{"id", id},
          {"sourceNodeId", source_node},
          {"sourceLayerId", source_layer},
          {"kind", "input"},
          {"label", "Which?"},
          {"variant", "chip"},
          {"input", {{"control", "text"}, {"prompt", "Which?"}}},
          {"state", "accepted"}};
}

// One node and no edges is a valid layer, as the connection rule applies from two nodes up. The
// rows below can therefore break a single thing in an otherwise accepted view.
json base_view() { return view(1, {layer_of("layer:a", {"node:a"})}); }

// Root layer a; layer b expanded from a.
json two_layer_view() {
  // The navigate ends up as actions[0] of layers[0]. Later edits use that index, and an action
  // they push after it is actions[1].
  json v = view(1, {layer_of("layer:a", {"node:a"}), layer_of("layer:b", {"node:b"})});
  v["layers"][0]["actions"].push_back(navigate("action:ab", "node:a", "layer:a", "layer:b"));
  return v;
}

// The edit changes a fresh base view in place. The expected text is "ok" or the code, path and
// message in one string, so a change of wording in the validator shows up here as well.
struct ViewCase {
  std::string name;
  std::function<void(json&)> edit;
  std::uint32_t version;
  std::string expected;
};

// The last argument stands for input actions bound outside the view. It is empty except in the one
// check that resolves a binding through it.
std::string check_view(const json& v, std::uint32_t version, const std::vector<ce::ExportAction>& bound = {}) {
  return text_of(ce::validate_accepted_view(read<ce::ExportAcceptedView>(v), "record[1]", version, bound));
}

// The "record[1]" part must match the path check_view passes in; the validator adds
// ".acceptedView" itself.
constexpr const char* v_path = "record[1].acceptedView";

// The first row is the control: it shows that the unedited base view passes, so an error in
// another row comes from that row's edit. Several rows break more than one rule on purpose and so
// also fix which error is reported first.
TEST(ExportViewChecks, EachRowBreaksOneRule) {
  const std::string V = v_path;
  const std::vector<ViewCase> cases = {
      {"one layer, one node", [](json&) {}, 4, "ok"},
      {"10001 layers",
       [](json& v) {
         // With the base layer this makes 10001. No action leads to the added layers, so the
         // navigation closure is broken too, yet the count must be the error reported. The chain
         // test further down covers exactly 10000.
         for (int i = 0; i < 10000; ++i) v["layers"].push_back(layer_of("layer:x" + std::to_string(i), {"node:x"}));
       },
       4, "layer_count_out_of_bounds at " + V + ".layers: An accepted view must contain 1 to 10000 layers."},
      {"a root action with a source layer", [](json& v) { v["rootAction"]["sourceLayerId"] = "layer:a"; }, 4,
       "invalid_root_action at " + V +
           ".rootAction: The root action must be an accepted expand from the interaction node to rootLayerId with no "
           "source layer."},
      {"a root action by reference", [](json& v) { v["rootAction"]["relation"] = "reference"; }, 4,
       "invalid_root_action at " + V +
           ".rootAction: The root action must be an accepted expand from the interaction node to rootLayerId with no "
           "source layer."},
      {"node records in another order than the snapshot",
       [](json& v) {
         // Swapping the records leaves the snapshot at a, b while the records read b, a. The set
         // of nodes is the same, so this row fails on order alone.
         v["layers"][0] = layer_of("layer:a", {"node:a", "node:b"}, {{"node:a", "node:b"}});
         std::swap(v["layers"][0]["nodes"][0], v["layers"][0]["nodes"][1]);
       },
       4,
       "layer_membership_mismatch at " + V +
           ".layers[0]: Resolved node and edge order must exactly match the layer snapshot membership."},
      {"three nodes and one edge",
       [](json& v) {
         // The edge joins a and b, which leaves c with no connection.
         v["layers"][0] = layer_of("layer:a", {"node:a", "node:b", "node:c"}, {{"node:a", "node:b"}});
       },
       4, "disconnected_layer at " + V + ".layers[0].edges: Every node in a multi-node layer must be connected."},
      {"an edge from b to a connects them",
       [](json& v) {
         // The edge points back to the first node. Connection is judged without regard to the
         // direction of an edge.
         v["layers"][0] = layer_of("layer:a", {"node:a", "node:b"}, {{"node:b", "node:a"}});
       },
       4, "ok"},
      {"an edge onto a node of no layer",
       [](json& v) {
         // Node b is left unconnected as well, so this row also shows that an edge's endpoints are
         // checked before the connection of the layer.
         v["layers"][0] = layer_of("layer:a", {"node:a", "node:b"}, {{"node:a", "node:z"}});
       },
       4,
       "edge_outside_layer at " + V +
           ".layers[0].edges[0].endpoints: An edge must connect two distinct nodes in its "
           "layer."},
      {"nine nodes",
       [](json& v) {
         // m0 to m8 is one node over the limit of eight. They have no edges, so the count has to
         // be checked before the connection rule for this message to appear.
         std::vector<std::string> nodes;
         for (int i = 0; i < 9; ++i) nodes.push_back("node:m" + std::to_string(i));
         v["layers"][0] = layer_of("layer:a", nodes);
       },
       4, "layer_node_count at " + V + ".layers[0].nodes: A layer must contain 1 to 8 nodes."},
      {"a default node outside the layer", [](json& v) { v["layers"][0]["layer"]["defaultNodeId"] = "node:z"; }, 4,
       "default_node_outside_layer at " + V + ".layers[0]: The default detail node must belong to its layer."},
      {"a layer listed twice", [](json& v) { v["layers"].push_back(v["layers"][0]); }, 4,
       "duplicate_layer_id at " + V +
           ".layers[1].layer.id: Layer layer:a appears more than once in the accepted "
           "view."},
      {"placements for only some nodes",
       [](json& v) {
         // Two nodes with one placement. That placement also names a node outside the layer and
         // has x 9, but the wrong number of placements is reported ahead of both.
         v["layers"][0] = layer_of("layer:a", {"node:a", "node:b"}, {{"node:a", "node:b"}});
         v["layers"][0]["layer"]["layout"] = {{"version", 1},
                                              {"placements", {{{"nodeId", "node:q"}, {"x", 9}, {"y", 0}}}}};
       },
       4,
       "layout_placement_count at " + V +
           ".layers[0].layer.layout.placements: An authored layout must contain exactly one placement for every "
           "layer node."},
      {"a placement at x 1 and y 0",
       [](json& v) {
         // Both ends of the range 0 to 1 are allowed, and whole numbers are accepted as
         // coordinates.
         v["layers"][0]["layer"]["layout"] = {{"version", 1},
                                              {"placements", {{{"nodeId", "node:a"}, {"x", 1}, {"y", 0}}}}};
       },
       4, "ok"},
      {"a placement at 1.0000001",
       [](json& v) {
         // Just above 1, so the upper bound has no tolerance. x is valid, which makes the path end
         // in y.
         v["layers"][0]["layer"]["layout"] = {{"version", 1},
                                              {"placements", {{{"nodeId", "node:a"}, {"x", 0.5}, {"y", 1.0000001}}}}};
       },
       4,
       "layout_coordinate_invalid at " + V +
           ".layers[0].layer.layout.placements[0].y: Layout coordinates must be finite normalized numbers from 0 "
           "through 1."},
      {"layout version 2",
       [](json& v) {
         // The empty placement list would be wrong for a layer with one node, so the version must
         // be looked at before the placements are counted.
         v["layers"][0]["layer"]["layout"] = {{"version", 2}, {"placements", json::array()}};
       },
       4,
       "unsupported_layout_version at " + V +
           ".layers[0].layer.layout.version: V1 exports support graph layout version 1, received 2."},
      {"an edge shape in other letter case",
       [](json& v) {
         // Shape names are matched with their letter case. Again the placement list is empty, so
         // the shape is checked before the placement count.
         v["layers"][0]["layer"]["layout"] = {{"version", 1}, {"placements", json::array()}, {"edgeShape", "Straight"}};
       },
       4,
       "unsupported_edge_shape at " + V +
           ".layers[0].layer.layout.edgeShape: Edge shape \"Straight\" is not supported. Supported shapes: default, "
           "straight, arc-outward, arc-circle, elbow-horizontal, elbow-vertical."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view for each row, so that no edit carries over into the next.
    json v = base_view();
    c.edit(v);
    EXPECT_EQ(check_view(v, c.version), c.expected);
  }
}

// Wraps one route in a layout that is valid in all other respects, so that an error can come from
// the route alone.
json routed(const json& route) {
  json v = base_view();
  // Gives the layer the edge "edge:a-0" from node:a to node:b, which the routes refer to.
  v["layers"][0] = layer_of("layer:a", {"node:a", "node:b"}, {{"node:a", "node:b"}});
  // One placement per node, at the corners (0, 0) and (1, 1), is needed to get past the placement
  // count and coordinate rules.
  v["layers"][0]["layer"]["layout"] = {
      {"version", 1},
      {"placements", {{{"nodeId", "node:a"}, {"x", 0}, {"y", 0}}, {{"nodeId", "node:b"}, {"x", 1}, {"y", 1}}}},
      {"edgeRoutes", {route}}};
  return v;
}

// A route names an edge of the layer and may add ends, waypoints and a shape. The ends are
// compared with the edge's two nodes, and waypoints may not appear without ends.
TEST(ExportViewChecks, RoutesKeepToTheirEdgeAndBounds) {
  const std::string R = std::string(v_path) + ".layers[0].layer.layout.edgeRoutes[0]";
  const json a = {{"nodeId", "node:a"}};
  const json b = {{"nodeId", "node:b"}};
  const json point = {{"x", 0.5}, {"y", 0.5}};
  // The first row lists the ends as b, a for an edge stored as a, b and passes, so their order is
  // free, but one or three ends fail. Five waypoints are one over the limit. In the messages for
  // an unknown side or shape, the tab and the zero-width space must appear as visible escapes, not
  // as raw characters.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"edgeId", "edge:a-0"}, {"ends", {b, a}}}, "ok"},
      {{{"edgeId", "edge:zz"}},
       "edge_route_outside_layer at " + R + ".edgeId: An edge route must name an edge in its layer."},
      {{{"edgeId", "edge:a-0"}, {"ends", {a, b, a}}},
       "edge_route_ends_mismatch at " + R + ".ends: A route's ends must be its edge's two nodes."},
      {{{"edgeId", "edge:a-0"}, {"ends", {a}}},
       "edge_route_ends_mismatch at " + R + ".ends: A route's ends must be its edge's two nodes."},
      {{{"edgeId", "edge:a-0"}, {"waypoints", {point}}},
       "edge_route_ends_required at " + R + ".ends: Waypoints require the route's two ends."},
      {{{"edgeId", "edge:a-0"}, {"ends", {a, b}}, {"waypoints", {point, point, point, point, point}}},
       "too_many_waypoints at " + R + ".waypoints: An edge may pass through at most 4 waypoints."},
      {{{"edgeId", "edge:a-0"}, {"ends", {a, {{"nodeId", "node:b"}, {"side", "Top\t"}}}}},
       "unsupported_node_side at " + R +
           ".ends[1].side: Side \"Top\\t\" is not supported. Supported sides: top, right, bottom, left."},
      {{{"edgeId", "edge:a-0"}, {"shape", "curvy\u200b"}},
       "unsupported_edge_shape at " + R +
           ".shape: Edge shape \"curvy\\u{200b}\" is not supported. Supported shapes: default, straight, arc-outward, "
           "arc-circle, elbow-horizontal, elbow-vertical."},
      {{{"edgeId", "edge:a-0"}, {"ends", {a, b}}, {"waypoints", {{{"x", 0.5}, {"y", -0.5}}}}},
       "layout_coordinate_invalid at " + R +
           ".waypoints[0].y: Layout coordinates must be finite normalized numbers from 0 through 1."},
  };
  for (const auto& [route, expected] : cases) {
    // These rows have no name, so the route itself is shown when one fails.
    SCOPED_TRACE(route.dump());
    EXPECT_EQ(check_view(routed(route), 4), expected);
  }
}

// Runs views under export versions 2, 3 and 4, some of them under two versions to show where a
// rule changes. Version 3 allows expand and reference to the same layer and a navigate without a
// source layer, but it looks for expand cycles behind references too. Reuse policies and input
// bindings need version 4.
TEST(ExportViewChecks, NavigationRulesFollowTheExportVersion) {
  const std::string V = v_path;
  // Action paths use the action's id, not its index. The string ends in an open bracket, and each
  // row supplies the id and the closing bracket.
  const std::string A = V + ".action[";
  const auto mixed = [] {
    // a expands b and references b.
    json v = two_layer_view();
    // The expand is already in place, so the error in version 2 names this second action, ab2, as
    // the one that causes the mix.
    v["layers"][0]["actions"].push_back(navigate("action:ab2", "node:a", "layer:a", "layer:b", "reference"));
    return v;
  };
  // a references x; x expands y and z; y and z expand each other.
  const auto cycle_behind_reference = [] {
    json v = view(1, {layer_of("layer:a", {"node:a"}), layer_of("layer:x", {"node:x"}), layer_of("layer:y", {"node:y"}),
                      layer_of("layer:z", {"node:z"})});
    // The sole way out of the root layer is a reference. Following expands from the root never
    // gets to y and z, so version 2 accepts the view, while version 3 finds the cycle between
    // them.
    v["layers"][0]["actions"].push_back(navigate("action:ax", "node:a", "layer:a", "layer:x", "reference"));
    v["layers"][1]["actions"].push_back(navigate("action:xy", "node:x", "layer:x", "layer:y"));
    v["layers"][1]["actions"].push_back(navigate("action:xz", "node:x", "layer:x", "layer:z"));
    v["layers"][2]["actions"].push_back(navigate("action:yz", "node:y", "layer:y", "layer:z"));
    v["layers"][3]["actions"].push_back(navigate("action:zy", "node:z", "layer:z", "layer:y"));
    return v;
  };
  // The action takes the place of the navigate from a to b. It has to keep layer:b as its target,
  // or the view would fail on the navigation closure as well.
  const auto without_source_layer = [](const json& action) {
    json v = two_layer_view();
    v["layers"][0]["actions"][0] = action;
    v["layers"][0]["actions"][0].erase("sourceLayerId");
    return v;
  };
  // Holds a finished view instead of an edit, which lets the same view stand in two rows with
  // different versions.
  struct Row {
    std::string name;
    json view;
    std::uint32_t version;
    std::string expected;
  };
  json unreached = base_view();
  // Valid in itself, but no action leads to it, hence the count of 1 in the closure message.
  unreached["layers"].push_back(layer_of("layer:b", {"node:b"}));
  json by_reference = two_layer_view();
  // Turns the one link to layer b into a reference. The row expects "ok", so references count for
  // the closure as expands do.
  by_reference["layers"][0]["actions"][0]["relation"] = "reference";
  json reusable = two_layer_view();
  reusable["layers"][0]["actions"].push_back(invoke("action:run", "node:a", "layer:a"));
  // Index 1 is the invoke just pushed; index 0 is the navigate from a to b.
  reusable["layers"][0]["actions"][1]["reusable"] = true;
  json bound = two_layer_view();
  bound["layers"][0]["actions"].push_back(invoke("action:run", "node:a", "layer:a"));
  // No action in this view has the id action:ask. Version 3 must refuse the binding for its
  // version, and version 4 because it cannot be resolved.
  bound["layers"][0]["actions"][1]["inputActionIds"] = {"action:ask"};
  json bound_elsewhere = bound;
  // The input has the same source node as the invoke but a different source layer, and sits in
  // layer b. The row expects this binding to resolve.
  bound_elsewhere["layers"][1]["actions"].push_back(input_action("action:ask", "node:a", "layer:other"));
  // Layer b now needs node:a as a member, and with two nodes it also needs an edge between them.
  // Each id is appended to the snapshot and each record to the matching array, so that the orders
  // still agree.
  bound_elsewhere["layers"][1]["layer"]["nodes"].push_back("node:a");
  bound_elsewhere["layers"][1]["nodes"].push_back(node("node:a"));
  bound_elsewhere["layers"][1]["edges"].push_back(
      {{"id", "edge:ba"}, {"endpoints", {"node:b", "node:a"}}, {"state", "accepted"}});
  bound_elsewhere["layers"][1]["layer"]["edges"].push_back("edge:ba");
  json conflict = two_layer_view();
  conflict["layers"][1]["layer"]["nodes"] = {"node:b", "node:a"};
  // Layer a already has node:a with the title "Bed". The rest of layer b is kept valid, so the
  // differing title is the sole conflict.
  conflict["layers"][1]["nodes"].push_back(node("node:a", "Other title"));
  conflict["layers"][1]["layer"]["edges"].push_back("edge:ba");
  conflict["layers"][1]["edges"].push_back(
      {{"id", "edge:ba"}, {"endpoints", {"node:b", "node:a"}}, {"state", "accepted"}});
  json same = conflict;
  // Index 1 is node:a in layer b. Once its record equals the one in layer a, the node may appear
  // in both layers.
  same["layers"][1]["nodes"][1] = node("node:a");
  json repeated_root = two_layer_view();
  // Renames the existing navigate instead of adding one, so layer b stays reachable and the clash
  // with the root action's id is what is left to report.
  repeated_root["layers"][0]["actions"][0]["id"] = "action:root1";
  const std::vector<Row> rows = {
      {"a layer that only reference reaches is inside the closure", by_reference, 2, "ok"},
      {"a layer that nothing reaches", unreached, 4,
       "incomplete_navigation_closure at " + V + ".layers: 1 layer(s) are outside the root navigation closure."},
      {"expand and reference to one layer in version 2", mixed(), 2,
       "mixed_target_relations at " + A +
           "action:ab2].relation: Layer layer:b is targeted as both expand and "
           "reference."},
      {"expand and reference to one layer in version 3", mixed(), 3, "ok"},
      {"a cycle behind a reference in version 2", cycle_behind_reference(), 2, "ok"},
      {"a cycle behind a reference in version 3", cycle_behind_reference(), 3,
       "expand_cycle at " + V + ".layers: Expand navigation must be acyclic."},
      {"a navigate without source layer in version 2",
       without_source_layer(navigate("action:ab", "node:a", "layer:a", "layer:b")), 2,
       "action_source_layer_missing at " + A +
           "action:ab].sourceLayerId: Every non-root action must retain its "
           "exact source-layer provenance."},
      {"a navigate without source layer in version 3",
       without_source_layer(navigate("action:ab", "node:a", "layer:a", "layer:b")), 3, "ok"},
      {"an invoke without source layer in version 3",
       [&] {
         // Unlike a navigate, an invoke must keep its source layer in version 3.
         json v = two_layer_view();
         v["layers"][0]["actions"].push_back(invoke("action:run", "node:a", "layer:a"));
         v["layers"][0]["actions"][1].erase("sourceLayerId");
         return v;
       }(),
       3,
       "action_source_layer_missing at " + A +
           "action:run].sourceLayerId: Every non-root action must retain its "
           "exact source-layer provenance."},
      {"an explicit reuse policy in version 3", reusable, 3,
       "invoke_reuse_policy_version at " + V + ": Explicit Invoke reuse policy requires V4 to preserve its meaning."},
      {"an explicit reuse policy in version 4", reusable, 4, "ok"},
      {"input bindings in version 3", bound, 3,
       "invoke_input_binding_version at " + V + ": Explicit input bindings require export V4."},
      {"an unresolved binding", bound, 4,
       "invoke_input_binding_unresolved at " + V +
           ": Bindings must identify Input actions on the callable's exact source Node and Layer."},
      {"a binding to an input on the same node in another layer", bound_elsewhere, 4, "ok"},
      {"one node id with two titles", conflict, 4,
       "node_identity_conflict at " + V +
           ".node[node:a]: A portable node ID must have one immutable definition "
           "within an accepted view."},
      {"one node id with equal records", same, 4, "ok"},
      {"the root action repeated in a layer", repeated_root, 4,
       "root_action_repeated at " + A +
           "action:root1]: The root action is represented once outside resolved "
           "layers."},
      {"a navigate to a layer outside the view",
       [] {
         json v = two_layer_view();
         // With its link gone, layer b is also out of reach, but the unresolved target must be
         // reported before the closure.
         v["layers"][0]["actions"][0]["targetLayerId"] = "layer:zz";
         return v;
       }(),
       4,
       "navigate_target_unresolved at " + A +
           "action:ab].targetLayerId: Navigate target layer:zz is absent from "
           "the accepted view."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_view(row.view, row.version), row.expected);
  }
  // A binding among the header's bound inputs resolves too.
  const auto ask = read<ce::ExportAction>(input_action("action:ask", "node:a", "layer:elsewhere"));
  // The same view fails as unresolved in the table above; the extra argument is the one
  // difference. The input matches by id and source node although its source layer is not the
  // invoke's.
  EXPECT_EQ(check_view(bound, 4, {ask}), "ok");
}

// A check that called itself once per layer would go 10000 calls deep here. The chain is also as
// long as the layer limit permits, so it covers the largest accepted count.
TEST(ExportViewChecks, AnExpandChainOfTenThousandLayersNeedsNoDeepStack) {
  std::vector<json> layers;
  for (int i = 0; i < 10000; ++i) {
    json l = layer_of("layer:c" + std::to_string(i), {"node:c" + std::to_string(i)});
    // The last layer has no successor, so 10000 layers get 9999 links. A link from it would point
    // at a layer outside the view.
    if (i + 1 < 10000) {
      l["actions"].push_back(navigate("action:c" + std::to_string(i), "node:c" + std::to_string(i),
                                      "layer:c" + std::to_string(i), "layer:c" + std::to_string(i + 1)));
    }
    layers.push_back(std::move(l));
  }
  json chain = view(1, layers);
  EXPECT_EQ(check_view(chain, 4), "ok");
  // Closes a cycle through c5000 to c9999, 5000 layers long and far from the root.
  chain["layers"][9999]["actions"].push_back(navigate("action:back", "node:c9999", "layer:c9999", "layer:c5000"));
  EXPECT_EQ(check_view(chain, 4),
            std::string("expand_cycle at ") + v_path + ".layers: Expand navigation must be acyclic.");
  // This cycle is reached from the root by expands alone, so version 2 rejects it too, unlike the
  // one behind a reference above.
  EXPECT_EQ(check_view(chain, 2),
            std::string("expand_cycle at ") + v_path + ".layers: Expand navigation must be acyclic.");
}

// Checks one action without any view around it, so rules about layers and targets that must exist
// play no part. "X" is the path given to the validator and starts each reported path.
TEST(ExportActionChecks, EachRowBreaksOneRule) {
  const json nav = navigate("action:a", "node:n1", "layer:l1", "layer:l2");
  // Works on a copy, so nav stays unchanged for the other rows.
  const auto edit = [&nav](const std::function<void(json&)>& change) {
    json out = nav;
    change(out);
    return out;
  };
  const json invoke_action = invoke("action:a", "node:n1", "layer:l1");
  // The row with the client key gives the length 3 explicitly; without it the string would end at
  // the NUL and become just "k".
  const std::vector<std::pair<json, std::string>> cases = {
      {nav, "ok"},
      {edit([](json& a) {
         a["variant"] = "card";
         // A blank description is reported as empty, which is a different error from the missing
         // one in the next row.
         a["description"] = " ";
       }),
       "string_empty at X.description: Value must not be empty."},
      {edit([](json& a) { a["variant"] = "card"; }),
       "card_description_missing at X.description: Card actions require a description."},
      {edit([](json& a) { a["description"] = "Why"; }),
       "action_description_unexpected at X.description: Only card actions may contain a description."},
      {edit([](json& a) {
         // The action keeps its valid navigation fields; having an input payload beside them is
         // enough to break the shape.
         a["input"] = {{"control", "text"}, {"prompt", "Why?"}};
       }),
       "invalid_action_shape at X: Navigate actions require relation and targetLayerId; invoke actions require "
       "interactionText; input actions require an input payload and reject navigation and invocation fields."},
      {[&] {
         json a = invoke_action;
         // Text made up of spaces counts as no interaction text.
         a["interactionText"] = "   ";
         return a;
       }(),
       "invalid_action_shape at X: Navigate actions require relation and targetLayerId; invoke actions require "
       "interactionText; input actions require an input payload and reject navigation and invocation fields."},
      {edit([](json& a) { a["reusable"] = false; }),
       "reusable_requires_invoke at X: Only Invoke definitions or inert converted Invoke history carry reuse policy."},
      {edit([](json& a) {
         // The row before has reusable set to false and fails, so the presence of the field
         // matters, not its value. The converted flag is what permits it on a navigate.
         a["reusable"] = false;
         a["convertedFromInvoke"] = true;
       }),
       "ok"},
      {edit([](json& a) { a["inputActionIds"] = {"action:b"}; }),
       "invoke_input_binding_invalid at X: Only Invoke actions may bind input actions."},
      {[&] {
         json a = invoke_action;
         a["inputActionIds"] = {"action:b", "action:b"};
         return a;
       }(),
       "invoke_input_binding_duplicate at X: Input bindings must be unique."},
      {[&] {
         json a = invoke_action;
         // A well-formed id of the wrong kind. The path names the list without an index.
         a["inputActionIds"] = {"node:b"};
         return a;
       }(),
       "portable_id_invalid at X.inputActionIds: Expected an authority-free action:<local-id> identifier."},
      {edit([](json& a) {
         // The target is still there, so the change from expand to reference is what breaks the
         // rule.
         a["convertedFromInvoke"] = true;
         a["relation"] = "reference";
       }),
       "converted_invoke_shape at X: Converted invokes must be accepted expand navigation with a target."},
      {edit([](json& a) { a["clientKey"] = std::string("k\0y", 3); }),
       "reserved_action_client_key at X.clientKey: Action client keys cannot contain NUL characters."},
      {edit([](json& a) { a["sourceNodeId"] = "layer:l1"; }),
       "portable_id_invalid at X.sourceNodeId: Expected an authority-free node:<local-id> identifier."},
  };
  for (const auto& [action, expected] : cases) {
    SCOPED_TRACE(action.dump());
    EXPECT_EQ(text_of(ce::validate_action(read<ce::ExportAction>(action), "X")), expected);
  }
}

// Covers the limits and required fields of a question for text, single-select and multi-select
// controls. "Q" is the path passed in, and faults in an option add its index.
TEST(ExportActionChecks, QuestionsKeepTheirBounds) {
  json options = json::array();
  // Keys k0 to k50 are 51 options, one over the limit. They are unique, so the duplicate rule
  // cannot apply.
  for (int i = 0; i < 51; ++i) options.push_back({{"key", "k" + std::to_string(i)}, {"label", "L"}});
  // Three opening braces make an array that holds one option; with two it would be the option
  // object itself.
  const json one = {{{"key", "a"}, {"label", "A"}}};
  // With a single option, a minimum of 0 is too low and 2 is too high. Of the unknown fields zeta
  // and alpha, alpha is reported, the first by name and not as written. A prompt of 2000 bytes
  // passes and one of 2001 fails.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"control", "single_select"}, {"prompt", "Pick"}, {"options", one}}, "ok"},
      {{{"control", "single_select"}, {"prompt", "Pick"}, {"options", options}},
       "input_action_option_count at Q.options: Keep the option count in 1..=50."},
      {{{"control", "multi_select"}, {"prompt", "Pick"}, {"options", one}, {"minimumSelections", 0}},
       "input_action_minimum_invalid at Q.minimumSelections: Use an integer in 1..=options.length."},
      {{{"control", "multi_select"}, {"prompt", "Pick"}, {"options", one}, {"minimumSelections", 2}},
       "input_action_minimum_invalid at Q.minimumSelections: Use an integer in 1..=options.length."},
      {{{"control", "single_select"}, {"prompt", "Pick"}, {"options", {{{"key", " a"}, {"label", "A"}}}}},
       "input_action_option_key_invalid at Q.options[0].key: Use a nonempty, trimmed, NUL-free key of at most 128 "
       "bytes."},
      {{{"control", "text"}, {"prompt", "Why"}, {"zeta", 1}, {"alpha", 2}},
       "input_action_payload_unexpected at Q.alpha: Remove every field not defined by the selected input control, "
       "including navigate, invoke, or unknown subtype fields."},
      {{{"control", "text"}, {"prompt", "Why"}, {"minimumSelections", 1}},
       "input_action_minimum_unexpected at Q.minimumSelections: Remove it unless the control is multi-select."},
      {{{"control", "slider"}, {"prompt", "Why"}},
       "input_action_control_unsupported at Q.control: Use text, single_select, or multi_select."},
      {{{"control", "text"}, {"prompt", "\n "}},
       "input_action_prompt_required at Q.prompt: Supply a non-whitespace prompt."},
      {{{"control", "text"}, {"prompt", std::string(2001, 'p')}},
       "input_action_prompt_too_long at Q.prompt: Shorten the UTF-8 prompt to 2,000 bytes."},
      {{{"control", "text"}, {"prompt", std::string(2000, 'p')}}, "ok"},
      {{{"control", "multi_select"}, {"prompt", "Pick"}},
       "input_action_options_required at Q.options: Supply 1 through 50 options for a select."},
      {{{"control", "text"}, {"prompt", "Why"}, {"options", one}},
       "input_action_options_unexpected at Q.options: Remove options from a text action."},
      {{{"control", "single_select"}, {"prompt", "Pick"}, {"options", {{{"key", "a"}, {"label", "A"}, {"href", "x"}}}}},
       "input_action_payload_unexpected at Q.options[0].href: Remove every field not defined by the selected input "
       "control, including navigate, invoke, or unknown subtype fields."},
      {{{"control", "single_select"},
        {"prompt", "Pick"},
        {"options", {{{"key", "a"}, {"label", std::string(513, 'l')}}}}},
       "input_action_option_label_too_long at Q.options[0].label: Shorten the UTF-8 label to 512 bytes."},
      {{{"control", "single_select"}, {"prompt", "Pick"}, {"options", {{{"key", "a"}, {"label", " "}}}}},
       "input_action_option_label_required at Q.options[0].label: Supply a non-whitespace label."},
      {{{"control", "single_select"},
        {"prompt", "Pick"},
        {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "a"}, {"label", "B"}}}}},
       "input_action_option_key_duplicate at Q.options[1].key: Give every option an exact unique key."},
  };
  for (const auto& [question, expected] : cases) {
    SCOPED_TRACE(question.dump());
    EXPECT_EQ(text_of(ce::validate_input_action_snapshot(read<ce::ExportInputActionSnapshot>(question), "Q")),
              expected);
  }
}

}  // namespace view_checks_test
