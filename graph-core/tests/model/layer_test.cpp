/*
 * Exact text comparison drives these table tests of a layer's validation and JSON form. Small
 * builders turn bare integers into ids, edges, placements and routes, and describe flattens a
 * GraphResult<void> into one string that must equal text built by single or issues. The kind of
 * error and the code, path, message, number and order of findings are thus all part of each
 * expectation. The validators run alone first, then as the phases of LayerCandidate::validate,
 * where an earlier failure hides later ones. The JSON tests at the end compare the written text
 * character by character and read it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/layer.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace model_layer_test {

// Goes through unchecked, which yields a plain NodeId with no result to unpack, so rows can be
// written with bare integers. The rule that ids are positive is tested on the JSON side, in
// ReadingRules.
NodeId node(std::int64_t id) { return NodeId::unchecked(id); }
EdgeId edge_id(std::int64_t id) { return EdgeId::unchecked(id); }

// Keeps order and repeats, and validate_connected depends on both: the first entry is where its
// walk starts, and the length of the list is its total. So nodes({1, 2, 1}) has three entries.
std::vector<NodeId> nodes(std::initializer_list<std::int64_t> ids) {
  std::vector<NodeId> out;
  for (std::int64_t id : ids) out.push_back(node(id));
  return out;
}

// Repeats survive here too, which the duplicate_layer_edge rows need.
std::vector<EdgeId> edges(std::initializer_list<std::int64_t> ids) {
  std::vector<EdgeId> out;
  for (std::int64_t id : ids) out.push_back(edge_id(id));
  return out;
}

// The endpoints are stored in the order given and not sorted, so a row can build a record such as
// 9 then 2 and see how it is reported. The state is always draft, which shows up in the expected
// ResolvedLayer text.
GraphEdge edge(std::int64_t id, std::int64_t first, std::int64_t second) {
  return GraphEdge{edge_id(id), {node(first), node(second)}, RecordState::draft};
}

// The default 0.5 lies inside the range 0 through 1, so a row about something else gets no
// coordinate finding by accident.
NodePlacement place(std::int64_t id, double x = 0.5, double y = 0.5) { return NodePlacement{node(id), x, y}; }

// A missing side and an empty one are different inputs: nullopt passes, while "" is reported as an
// unsupported side.
EdgeEnd end(std::int64_t id, std::optional<std::string> side = std::nullopt) {
  return EdgeEnd{node(id), std::move(side)};
}

// The shape comes last here although it is the second member of EdgeRoute, so that most rows can
// leave it out. With the defaults, route(10) names just its edge, and that alone is a valid route
// for an edge of the layer.
EdgeRoute route(std::int64_t id, std::vector<EdgeEnd> ends = {}, std::vector<LayoutPoint> waypoints = {},
                std::optional<std::string> shape = std::nullopt) {
  return EdgeRoute{edge_id(id), std::move(shape), std::move(ends), std::move(waypoints)};
}

// Version 1 and shape "default" are accepted values, so a row gets findings just for what it
// changes. A nullopt shape is a case of its own: validate_authored_layout lets it pass, while
// LayerCandidate::validate reports missing_edge_shape.
LayerLayout layout(std::vector<NodePlacement> placements, std::vector<EdgeRoute> routes = {},
                   std::optional<std::string> shape = "default", std::uint32_t version = 1) {
  return LayerLayout{version, std::move(placements), std::move(shape), std::move(routes)};
}

// A result as text, so that a failing table row shows every finding.
std::string describe(const GraphResult<void>& result) {
  // No failure text equals "ok", because the other branches start with "validation", "issues" or
  // "other".
  if (result) return "ok";
  const GraphError& error = result.error();
  // The prefix keeps the two error kinds apart. One Validation error and a ValidationIssues list
  // holding one issue give different text, so a check that switches from one to the other fails
  // its rows.
  if (const auto* one = error.get_if<GraphError::Validation>()) {
    return "validation " + one->code + " @ " + one->path + ": " + one->message;
  }
  if (const auto* many = error.get_if<GraphError::ValidationIssues>()) {
    std::string out = "issues";
    // Issues are written in the order they were found, one per line, which makes that order part
    // of the comparison.
    for (const ValidationIssue& issue : many->issues)
      out += "\n" + issue.code + " @ " + issue.path + ": " + issue.message;
    return out;
  }
  // No expected text starts with "other", so an error of another kind fails its row and shows its
  // display text there.
  return "other " + error.display();
}

// Must match the Validation branch of describe character for character. It serves the errors that
// end validation on their own: required, edge_outside_layer and disconnected_layer.
std::string single(std::string_view code, std::string_view path, std::string_view message) {
  return "validation " + std::string(code) + " @ " + std::string(path) + ": " + std::string(message);
}

// The code is a view of a literal, while path and message own their text, so that strings built by
// helpers such as outside_node(9) can be passed straight in.
struct Finding {
  std::string_view code;
  std::string path;
  std::string message;
};

// Counterpart of the ValidationIssues branch in describe; a change to the separators in one has to
// be made in the other. Rows list their findings in the order the validator must report them.
std::string issues(std::initializer_list<Finding> findings) {
  std::string out = "issues";
  for (const Finding& f : findings) out += "\n" + std::string(f.code) + " @ " + f.path + ": " + f.message;
  return out;
}

// Fixed messages, written out in full once.
const std::string shapes_list = "default, straight, arc-outward, arc-circle, elbow-horizontal, elbow-vertical";
// Expected both from validate_authored_layout given no layout and from LayerCandidate::validate
// when the draft has none.
const std::string missing_layout =
    "Provide a versioned layout with exactly one normalized placement for every layer node.";
// For finite numbers below 0 or above 1. Infinity also lies beyond the range, but it gets the next
// message instead.
const std::string out_of_range = "Use a normalized coordinate in the inclusive range 0 through 1.";
const std::string non_finite = "Use a finite normalized coordinate from 0 through 1.";
// This message names no nodes because validate_authored_layout receives edge ids without their
// endpoints. It can tell that a route has one end, three ends, a repeated end or an end outside
// the layer, but not which two nodes are right. validate_edge_route_ends has the edge records and
// names them.
const std::string ends_fixed = "List exactly the edge's two nodes as its ends.";
// Reported when a route has waypoints but an empty list of ends. Without ends nothing says from
// which node the waypoints start.
const std::string ends_required = "Waypoints are listed from one end to the other. Name the edge's two nodes as ends.";
// Comes from LayerCandidate::validate; validate_authored_layout on its own accepts a layout
// without a shape.
const std::string missing_shape =
    "Choose how this layer draws its edges: one of default, straight, arc-outward, arc-circle, elbow-horizontal, "
    "elbow-vertical. Use \"default\" when no shape fits the structure better.";

// The argument arrives with its quotes and escapes in place, so the row itself spells out how the
// validator must quote the value. A shape ending in a line break, for example, has to appear with
// a backslash and an n inside the quotes.
std::string unsupported_shape(std::string_view quoted) {
  return "Edge shape " + std::string(quoted) + " is not supported. Choose one of: " + shapes_list + ".";
}
// Takes quoted text like unsupported_shape; an empty side therefore shows as a pair of quotes with
// nothing between them.
std::string unsupported_side(std::string_view quoted) {
  return "Side " + std::string(quoted) + " is not supported. Choose one of: top, right, bottom, left, or omit it.";
}
// A foreign node that is placed twice gets this message for both placements, and
// duplicate_placement for the second as well.
std::string outside_node(int id) {
  return "Node " + std::to_string(id) + " is not in this layer. Remove its placement or include the node in the layer.";
}
std::string duplicate_placement(int id) {
  return "Node " + std::to_string(id) + " already has a placement. Keep exactly one placement per layer node.";
}
// k is the zero-based position in the layer's node list and id is the node itself. With members 1,
// 2, 3, a missing node 2 is missing_placement(1, 2), which reads "Layer node 1 (2) has no layout
// placement."
std::string missing_placement(int k, int id) {
  return "Layer node " + std::to_string(k) + " (" + std::to_string(id) +
         ") has no layout placement. Add exactly one normalized placement for it.";
}

// NaN is unequal to everything, itself included, so it is used as an input whose outcome is
// compared as text and not as a number to compare with.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// ---- validate_coordinate -------------------------------------------------

TEST(ValidateCoordinate, Table) {
  struct Case {
    double value;
    std::string_view code;  // empty: no issue
  };
  // The values sit close to both limits to show that there is no tolerance. std::nextafter(1.0,
  // 2.0) is the smallest double above 1 and is refused, as is -1e-300 just below 0. Negative zero
  // equals 0 and passes, and so does the smallest positive double.
  const Case cases[] = {
      {0.0, ""},
      {-0.0, ""},
      {1.0, ""},
      {0.5, ""},
      {std::numeric_limits<double>::denorm_min(), ""},
      {1.0000001, "layout_coordinate_out_of_range"},
      {std::nextafter(1.0, 2.0), "layout_coordinate_out_of_range"},
      {-1e-300, "layout_coordinate_out_of_range"},
      {-5.0, "layout_coordinate_out_of_range"},
      {nan, "non_finite_layout_coordinate"},
      {inf, "non_finite_layout_coordinate"},
      {-inf, "non_finite_layout_coordinate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts with one issue already in the list, to show that the check appends and leaves earlier
    // findings alone.
    std::vector<ValidationIssue> found{{"earlier", "p", "kept"}};
    // The path of the finding is the base, a dot and the member name, here layout.placements[2].y.
    validate_coordinate("layout.placements[2]", "y", found, c.value);
    // One value adds at most one finding. This has to be an ASSERT, because found[1] is read below
    // and would lie past the end if nothing had been added.
    ASSERT_EQ(found.size(), c.code.empty() ? 1u : 2u);
    EXPECT_EQ(found[0], ValidationIssue("earlier", "p", "kept"));
    if (c.code.empty()) continue;
    EXPECT_EQ(found[1].code, c.code);
    EXPECT_EQ(found[1].path, "layout.placements[2].y");
    EXPECT_EQ(found[1].message, c.code == "non_finite_layout_coordinate" ? non_finite : out_of_range);
  }
}

// ---- validate_authored_layout --------------------------------------------

struct LayoutCase {
  // One input of validate_authored_layout and the full text that describe must give for it. A
  // nullopt layout is an input too and stands for a layer submitted without one.
  std::string_view label;
  std::optional<LayerLayout> layout;
  std::string expected;
};

// Members 1, 2, 3 in that order; edges 10 and 11.
const std::vector<NodeId> layout_nodes = nodes({1, 2, 3});
// Ids without endpoints, which is all this check gets to know about the edges. A row may therefore
// give edge 10 the ends 1 and 2 or any other two different members and still pass.
const std::vector<EdgeId> layout_edges = edges({10, 11});

// Two rows worth tracing. Placements 1, 9, 1, 9 give foreign at [1], duplicate at [2], and both at
// [3], because a foreign id is remembered as well; nodes 2 and 3 are then reported missing, in
// member order. The route with five waypoints and no ends gets ends_required and
// too_many_waypoints, and its points are still checked: (0.2, -1) fails on y at [3], and (2, NaN)
// fails on x and on y at [4]. One finding does not stop the checks after it.
std::vector<LayoutCase> layout_cases() {
  // Places each member once, with the limits 0, 1 and -0.0 among the coordinates. Rows built on it
  // get no placement findings, so what they expect comes from version, shape or routes.
  const auto all = std::vector{place(1, 0, 0), place(2, 1, 1), place(3, -0.0, 0.25)};
  return {
      {"no layout", std::nullopt, issues({{"missing_layer_layout", "layout", missing_layout}})},
      {"complete layout",
       layout({place(3), place(1), place(2)},
              {route(10, {end(1, "top"), end(2)}, {{0, 0}, {1, 1}, {0.5, 0.5}, {0.1, 0.9}}, "elbow-vertical"),
               route(11, {}, {}, "arc-circle")},
              "straight"),
       "ok"},
      {"routes and shape may be left out", layout(all, {}, std::nullopt), "ok"},
      {"version", layout(all, {}, "default", 2),
       issues({{"unsupported_layout_version", "layout.version",
                "Layout version 2 is not supported. Submit version 1 normalized placements."}})},
      {"version zero", layout(all, {}, "default", 0),
       issues({{"unsupported_layout_version", "layout.version",
                "Layout version 0 is not supported. Submit version 1 normalized placements."}})},
      {"foreign, repeated and missing placements", layout({place(1), place(9), place(1), place(9)}),
       issues({{"layout_node_outside_layer", "layout.placements[1].nodeId", outside_node(9)},
               {"duplicate_layout_placement", "layout.placements[2].nodeId", duplicate_placement(1)},
               {"layout_node_outside_layer", "layout.placements[3].nodeId", outside_node(9)},
               {"duplicate_layout_placement", "layout.placements[3].nodeId", duplicate_placement(9)},
               {"missing_layout_placement", "layout.placements", missing_placement(1, 2)},
               {"missing_layout_placement", "layout.placements", missing_placement(2, 3)}})},
      {"no placements at all", layout({}),
       issues({{"missing_layout_placement", "layout.placements", missing_placement(0, 1)},
               {"missing_layout_placement", "layout.placements", missing_placement(1, 2)},
               {"missing_layout_placement", "layout.placements", missing_placement(2, 3)}})},
      {"coordinates, x before y, placement by placement",
       layout({place(1, nan, 1.0000001), place(2, 0.5, 0.5), place(3, -0.1, inf)}),
       issues({{"non_finite_layout_coordinate", "layout.placements[0].x", non_finite},
               {"layout_coordinate_out_of_range", "layout.placements[0].y", out_of_range},
               {"layout_coordinate_out_of_range", "layout.placements[2].x", out_of_range},
               {"non_finite_layout_coordinate", "layout.placements[2].y", non_finite}})},
      {"edge shape is case-sensitive", layout(all, {}, "Default"),
       issues({{"unsupported_edge_shape", "layout.edgeShape", unsupported_shape("\"Default\"")}})},
      {"edge shape is not trimmed", layout(all, {}, " straight"),
       issues({{"unsupported_edge_shape", "layout.edgeShape", unsupported_shape("\" straight\"")}})},
      {"edge shape quoted with escapes", layout(all, {}, "a\"b\\c\n"),
       issues({{"unsupported_edge_shape", "layout.edgeShape", unsupported_shape(R"("a\"b\\c\n")")}})},
      {"routes outside the layer and repeated",
       layout(all, {route(12), route(10), route(10, {}, {}, "curvy"), route(12)}),
       issues({{"edge_route_outside_layer", "layout.edgeRoutes[0].edgeId",
                "Edge 12 is not in this layer. Route only this layer's edges."},
               {"duplicate_edge_route", "layout.edgeRoutes[2].edgeId",
                "Edge 10 already has a route. Give each edge at most one route."},
               {"unsupported_edge_shape", "layout.edgeRoutes[2].shape", unsupported_shape("\"curvy\"")},
               {"edge_route_outside_layer", "layout.edgeRoutes[3].edgeId",
                "Edge 12 is not in this layer. Route only this layer's edges."},
               {"duplicate_edge_route", "layout.edgeRoutes[3].edgeId",
                "Edge 12 already has a route. Give each edge at most one route."}})},
      {"route ends that cannot be the edge's two nodes",
       layout(all, {route(10, {end(1)}), route(11, {end(2), end(2)})}),
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends", ends_fixed},
               {"edge_route_ends_mismatch", "layout.edgeRoutes[1].ends", ends_fixed}})},
      {"route ends outside the layer or too many",
       layout(all, {route(10, {end(1), end(9)}), route(11, {end(1), end(2), end(3)})}),
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends", ends_fixed},
               {"edge_route_ends_mismatch", "layout.edgeRoutes[1].ends", ends_fixed}})},
      {"sides after the ends check",
       layout(all, {route(10, {end(1, "Top"), end(2, "left")}), route(11, {end(3, ""), end(3, "middle")})}),
       issues({{"unsupported_node_side", "layout.edgeRoutes[0].ends[0].side", unsupported_side("\"Top\"")},
               {"edge_route_ends_mismatch", "layout.edgeRoutes[1].ends", ends_fixed},
               {"unsupported_node_side", "layout.edgeRoutes[1].ends[0].side", unsupported_side("\"\"")},
               {"unsupported_node_side", "layout.edgeRoutes[1].ends[1].side", unsupported_side("\"middle\"")}})},
      {"every side passes",
       layout(all, {route(10, {end(1, "top"), end(2, "right")}), route(11, {end(2, "bottom"), end(3, "left")})}), "ok"},
      {"waypoints without ends, too many, each point checked",
       layout(all, {route(10, {}, {{0, 0}, {0.5, 0.5}, {1, 1}, {0.2, -1}, {2, nan}})}),
       issues({{"edge_route_ends_required", "layout.edgeRoutes[0].ends", ends_required},
               {"too_many_waypoints", "layout.edgeRoutes[0].waypoints",
                "An edge may pass through at most 4 waypoints; received 5."},
               {"layout_coordinate_out_of_range", "layout.edgeRoutes[0].waypoints[3].y", out_of_range},
               {"layout_coordinate_out_of_range", "layout.edgeRoutes[0].waypoints[4].x", out_of_range},
               {"non_finite_layout_coordinate", "layout.edgeRoutes[0].waypoints[4].y", non_finite}})},
      {"findings of one route in rule order",
       layout(all, {route(10), route(10, {end(1, "up")}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, "zigzag")}),
       issues({{"duplicate_edge_route", "layout.edgeRoutes[1].edgeId",
                "Edge 10 already has a route. Give each edge at most one route."},
               {"unsupported_edge_shape", "layout.edgeRoutes[1].shape", unsupported_shape("\"zigzag\"")},
               {"edge_route_ends_mismatch", "layout.edgeRoutes[1].ends", ends_fixed},
               {"unsupported_node_side", "layout.edgeRoutes[1].ends[0].side", unsupported_side("\"up\"")},
               {"too_many_waypoints", "layout.edgeRoutes[1].waypoints",
                "An edge may pass through at most 4 waypoints; received 5."}})},
      {"sections in order: version, placements, shape, routes",
       layout({place(1, 2, 0), place(2)}, {route(99)}, "none", 3),
       issues({{"unsupported_layout_version", "layout.version",
                "Layout version 3 is not supported. Submit version 1 normalized placements."},
               {"layout_coordinate_out_of_range", "layout.placements[0].x", out_of_range},
               {"missing_layout_placement", "layout.placements", missing_placement(2, 3)},
               {"unsupported_edge_shape", "layout.edgeShape", unsupported_shape("\"none\"")},
               {"edge_route_outside_layer", "layout.edgeRoutes[0].edgeId",
                "Edge 99 is not in this layer. Route only this layer's edges."}})},
  };
}

// The whole text is compared, so an extra finding, a missing one or a changed order fails the row.
TEST(ValidateAuthoredLayout, Table) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.label);
    // The order of layout_nodes fixes the position numbers in the missing-placement messages. The
    // placements themselves may come in any order, as the complete layout with 3, 1, 2 shows.
    EXPECT_EQ(describe(validate_authored_layout(c.layout, layout_nodes, layout_edges)), c.expected);
    // The pointer form is the same check.
    EXPECT_EQ(describe(validate_authored_layout(c.layout ? &*c.layout : nullptr, layout_nodes, layout_edges)),
              c.expected);
  }
}

// display puts one space between the messages and leaves out codes and paths. With node 1 placed
// alone, the members at positions 1 and 2, nodes 2 and 3, are missing.
TEST(ValidateAuthoredLayout, IssuesErrorMessageJoinsTheFindings) {
  const auto result = validate_authored_layout(layout({place(1)}), layout_nodes, layout_edges);
  // Must stop the test on success, since error() is read next.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), missing_placement(1, 2) + " " + missing_placement(2, 3));
}

// ---- validate_edge_route_ends ----------------------------------------------

TEST(ValidateEdgeRouteEnds, Table) {
  // Both edges touch node 3, so a route can have one right end and one wrong one. Ends 3 and 5 on
  // edge 12 are real nodes of the layer, but they are the ends of edge 13, and that has to be a
  // mismatch.
  const std::vector<GraphEdge> layer_edges{edge(12, 3, 7), edge(13, 3, 5)};
  // The message takes its numbers from the edge record and not from the ends the route listed.
  const std::string mismatch_12 = "Edge 12 joins nodes 3 and 7. List exactly those two nodes as its ends.";
  const std::string mismatch_13 = "Edge 13 joins nodes 3 and 5. List exactly those two nodes as its ends.";
  struct Case {
    std::string_view label;
    // The test wraps these in a layout; a finding's index is the position in this list.
    std::vector<EdgeRoute> routes;
    std::string expected;
  };
  // In the row on skipped routes, the first three have one, zero and three ends. They are passed
  // over here but keep their places, so the finding for the fourth is at edgeRoutes[3]. The counts
  // themselves, and routes of edges outside the layer, are the business of
  // validate_authored_layout.
  const Case cases[] = {
      {"ends in either order", {route(12, {end(7), end(3)}), route(13, {end(3, "top"), end(5)})}, "ok"},
      {"no routes", {}, "ok"},
      {"other members as ends",
       {route(12, {end(3), end(5)})},
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends", mismatch_12}})},
      {"one end repeated",
       {route(12, {end(3), end(3)})},
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends", mismatch_12}})},
      {"routes without two ends are skipped but counted",
       {route(12, {end(3)}), route(12), route(12, {end(3), end(7), end(9)}), route(13, {end(7), end(3)})},
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[3].ends", mismatch_13}})},
      {"routes of unknown edges are not checked", {route(99, {end(1), end(2)})}, "ok"},
      {"every mismatch in route order",
       {route(13, {end(3), end(7)}), route(12, {end(7), end(5)})},
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends", mismatch_13},
               {"edge_route_ends_mismatch", "layout.edgeRoutes[1].ends", mismatch_12}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty placement list is fine here, because this check reports on route ends and not on
    // placements.
    EXPECT_EQ(describe(validate_edge_route_ends(layout({}, c.routes), layer_edges)), c.expected);
  }
}

TEST(ValidateEdgeRouteEnds, NamesEndpointsInStoredOrder) {
  // Records are normally stored lower id first; the message follows the record as given.
  const std::vector<GraphEdge> reversed{edge(4, 9, 2)};
  // The ends are wrong on purpose, since the stored order is visible only in a failure message.
  // Node 2 is a true endpoint of edge 4, but one right end is not enough.
  EXPECT_EQ(describe(validate_edge_route_ends(layout({}, {route(4, {end(1), end(2)})}), reversed)),
            issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends",
                     "Edge 4 joins nodes 9 and 2. List exactly those two nodes as its ends."}}));
}

// ---- validate_connected ------------------------------------------------------

TEST(ValidateConnected, Table) {
  // Wrapped in single because validate_connected reports one error and not a list. disconnected(2,
  // 4) yields "2/4 nodes are reachable" in its message.
  const auto disconnected = [](int visited, int total) {
    return single("disconnected_layer", "edges",
                  "The layer is disconnected: " + std::to_string(visited) + "/" + std::to_string(total) +
                      " nodes are reachable. Add edges that connect every visible node.");
  };
  struct Case {
    std::string_view label;
    // The order matters: the walk starts at the first entry.
    std::vector<NodeId> members;
    std::vector<GraphEdge> links;
    std::string expected;
  };
  // Traced: members 3, 1, 2 with one edge 1-2 start at node 3, which has no edge, so 1 of 3 is
  // reached; a start at node 1 would have given 2. In the cycle row two edges join 1 and 2 and a
  // third path closes the triangle, yet nodes 1, 2 and 3 count once each, giving 3 of 4. An empty
  // member list passes, since there is nothing left unreached.
  const Case cases[] = {
      {"no nodes", {}, {}, "ok"},
      {"one node", nodes({1}), {}, "ok"},
      {"two nodes apart", nodes({1, 2}), {}, disconnected(1, 2)},
      {"chain", nodes({1, 2, 3}), {edge(10, 1, 2), edge(11, 2, 3)}, "ok"},
      {"edges walked against their order", nodes({1, 2, 3}), {edge(10, 3, 2), edge(11, 2, 1)}, "ok"},
      {"star from a later node", nodes({1, 2, 3, 4}), {edge(10, 2, 4), edge(11, 1, 4), edge(12, 3, 4)}, "ok"},
      {"two islands", nodes({1, 2, 3, 4}), {edge(10, 1, 2), edge(11, 3, 4)}, disconnected(2, 4)},
      {"walk starts at the first member", nodes({3, 1, 2}), {edge(10, 1, 2)}, disconnected(1, 3)},
      {"cycle counts each node once",
       nodes({1, 2, 3, 4}),
       {edge(10, 1, 2), edge(11, 2, 3), edge(12, 1, 3), edge(13, 1, 2)},
       disconnected(3, 4)},
      // The total is the length of the list, so a repeated id can never be all reached.
      {"repeated member", nodes({1, 2, 1}), {edge(10, 1, 2)}, disconnected(2, 3)},
      // Foreign endpoints are walked like members; edges leaving the layer are refused before this check runs.
      {"foreign endpoint is counted", nodes({1, 2, 3}), {edge(10, 1, 2), edge(11, 1, 9)}, "ok"},
      {"edge between foreign nodes is ignored", nodes({1, 2}), {edge(10, 8, 9)}, disconnected(1, 2)},
      {"eight nodes in a ring",
       nodes({1, 2, 3, 4, 5, 6, 7, 8}),
       {edge(1, 1, 2), edge(2, 2, 3), edge(3, 3, 4), edge(4, 4, 5), edge(5, 5, 6), edge(6, 6, 7), edge(7, 7, 8),
        edge(8, 1, 8)},
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(validate_connected(c.members, c.links)), c.expected);
  }
}

// ---- LayerCandidate::validate ------------------------------------------------

GraphNode graph_node(std::int64_t id) {
  // For the candidate rows the id is what counts, as membership is decided by these records. The
  // other members carry fixed values so that the same record can also be written and read back in
  // the ResolvedLayer test.
  GraphNode out;
  out.id = node(id);
  out.kind = "concept";
  out.icon = "compass";
  out.title = "Node";
  out.state = RecordState::draft;
  return out;
}

// The draft holds ids as submitted, while the records stand for what those ids refer to. They are
// separate so that a row can make them disagree: a draft with nodes 1 and 2 but a record for node
// 1 alone makes edge 101 reach outside the layer.
struct CandidateCase {
  std::string_view label;
  LayerDraft draft;
  std::vector<std::int64_t> node_records;  // ids of the GraphNode records the writer read
  // Full records with endpoints; the draft itself lists edge ids alone.
  std::vector<GraphEdge> edge_records;
  std::string expected;
};

// Placements for 1..n and a chain of edges 101.. joining them.
LayerDraft chain_draft(int n) {
  LayerDraft draft;
  // Must not be blank, or validation would end at the client key and no other rule would be
  // reached.
  draft.client_key = "layer";
  std::vector<NodePlacement> placements;
  for (int i = 1; i <= n; ++i) {
    draft.nodes.push_back(node(i));
    // Dividing by 8.0 keeps x in range up to the largest draft used: node 9 gets 8 / 8.0 = 1, the
    // inclusive limit. The nine-node row therefore gets its count finding without a coordinate
    // finding.
    placements.push_back(place(i, (i - 1) / 8.0, 0.5));
  }
  // A chain of n nodes has n - 1 edges, so n = 0 and n = 1 add none. Edge 100 + i joins nodes i
  // and i + 1, and chain_edges must keep the same numbering.
  for (int i = 1; i < n; ++i) draft.edges.push_back(edge_id(100 + i));
  draft.layout = layout(std::move(placements));
  return draft;
}

// Supplies the records for the ids in chain_draft(n). For n = 3 these are 101 joining 1 and 2, and
// 102 joining 2 and 3.
std::vector<GraphEdge> chain_edges(int n) {
  std::vector<GraphEdge> out;
  for (int i = 1; i < n; ++i) out.push_back(edge(100 + i, i, i + 1));
  return out;
}

// Gives a record id for each node of chain_draft(n), so that draft and records agree unless a row
// says otherwise.
std::vector<std::int64_t> ids_to(int n) {
  std::vector<std::int64_t> out;
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// The draft is taken by value, altered and returned, which lets a row describe its one deviation
// from a valid chain inside the table expression.
template <class F>
LayerDraft changed(LayerDraft draft, F&& change) {
  change(draft);
  return draft;
}

// The length is counted after trimming: 19 letters between spaces, a line break and a tab still
// get this message. Node counts from 6 to 8 need the text; at five nodes a short one is not looked
// at, and at nine the count finding stands alone.
std::string justification_required(int count) {
  return "This layer has " + std::to_string(count) +
         " nodes. Layers with 6 to 8 nodes need a private justification of at least 20 characters explaining why "
         "one larger layer is clearer. Resubmit with sizeJustification; do not copy it into user-visible content.";
}
// The upper limit is inclusive and also applies to the trimmed text, so 500 letters followed by
// three spaces pass and 501 letters do not.
const std::string justification_too_long =
    "Keep the private layer-size justification to 500 characters or fewer and resubmit.";
// Used at both edges of the allowed range, for 0 and for 9 nodes.
std::string node_count(int count) {
  return "A visible layer needs 1 to 8 nodes; received " + std::to_string(count) +
         ". Split this material into smaller useful layers.";
}

// Repeats bytes without regard to characters, which is what the length rows exploit. Twenty
// two-byte characters make 40 bytes and pass as 20 characters; nineteen three-byte characters make
// 57 bytes and are still too short. The limit therefore counts characters and not bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The rows follow the phases of validate. A blank client key returns at once. Next, findings on
// node count, default node, repeats, justification and layout are collected into one list. Only if
// that list is empty are route ends compared with the edge records, then edges leaving the layer
// refused, and last the connection of the nodes checked. A row for a later phase must be valid in
// all the earlier ones, or it would not reach the rule it is about.
std::vector<CandidateCase> candidate_cases() {
  const std::string required = single("required", "clientKey", "clientKey must not be empty.");
  return {
      {"three nodes in a chain", chain_draft(3), ids_to(3), chain_edges(3), "ok"},
      {"one node, no edges", chain_draft(1), ids_to(1), {}, "ok"},
      {"blank client key hides every other fault",
       changed(chain_draft(9),
               [](LayerDraft& d) {
                 // Spaces alone count as empty. Nine nodes and a missing layout would each give a
                 // finding of their own, but neither appears in the expected text.
                 d.client_key = "   ";
                 d.layout.reset();
               }),
       ids_to(9),
       {},
       required},
      {"nine nodes: no justification finding", chain_draft(9), ids_to(9), chain_edges(9),
       issues({{"layer_node_count", "nodes", node_count(9)}})},
      {"no nodes and no layout",
       changed(chain_draft(0), [](LayerDraft& d) { d.layout.reset(); }),
       {},
       {},
       issues({{"layer_node_count", "nodes", node_count(0)}, {"missing_layer_layout", "layout", missing_layout}})},
      {"collected findings in order",
       changed(chain_draft(3),
               [](LayerDraft& d) {
                 // Node 7 is not among members 1 to 3. The five faults in this row belong to one
                 // phase and are all reported, in the order of the rules and not of these
                 // statements.
                 d.default_node_id = node(7);
                 d.nodes.push_back(node(2));
                 d.edges.push_back(edge_id(101));
                 // Removes the shape instead of naming an unknown one, so the finding is
                 // missing_edge_shape. It comes after the placement finding, although this
                 // statement stands first.
                 d.layout->edge_shape.reset();
                 d.layout->placements[0].x = 3;
               }),
       ids_to(3), chain_edges(3),
       issues({{"default_node_outside_layer", "defaultNodeId",
                "Choose the initial detail node from this layer's member nodes."},
               {"duplicate_layer_node", "nodes", "A node may appear only once in a layer."},
               {"duplicate_layer_edge", "edges", "An edge may appear only once in a layer."},
               {"layout_coordinate_out_of_range", "layout.placements[0].x", out_of_range},
               {"missing_edge_shape", "layout.edgeShape", missing_shape}})},
      {"several repeats give one finding each",
       changed(chain_draft(3),
               [](LayerDraft& d) {
                 // Two different nodes are repeated and still give a single finding. The list has
                 // five entries, below the six at which a justification would be demanded.
                 d.nodes = nodes({1, 2, 3, 1, 2});
                 // Edge 101 appears three times and 102 twice, again for one finding in total.
                 d.edges = edges({101, 102, 101, 102, 101});
               }),
       ids_to(3), chain_edges(3),
       issues({{"duplicate_layer_node", "nodes", "A node may appear only once in a layer."},
               {"duplicate_layer_edge", "edges", "An edge may appear only once in a layer."}})},
      {"member default node passes", changed(chain_draft(3), [](LayerDraft& d) { d.default_node_id = node(3); }),
       ids_to(3), chain_edges(3), "ok"},
      {"eight nodes, 19 characters inside spaces",
       changed(chain_draft(8), [](LayerDraft& d) { d.size_justification = "  " + repeat("x", 19) + "\n\t "; }),
       ids_to(8), chain_edges(8),
       issues({{"large_layer_justification_required", "sizeJustification", justification_required(8)}})},
      {"eight nodes, 20 characters",
       changed(chain_draft(8), [](LayerDraft& d) { d.size_justification = " " + repeat("x", 20) + " "; }), ids_to(8),
       chain_edges(8), "ok"},
      {"eight nodes, 20 two-byte characters",
       changed(chain_draft(8), [](LayerDraft& d) { d.size_justification = repeat("\u00e9", 20); }), ids_to(8),
       chain_edges(8), "ok"},
      {"six nodes, 19 three-byte characters (57 bytes)",
       changed(chain_draft(6), [](LayerDraft& d) { d.size_justification = repeat("\u20ac", 19); }), ids_to(6),
       chain_edges(6),
       issues({{"large_layer_justification_required", "sizeJustification", justification_required(6)}})},
      {"seven nodes, none given", chain_draft(7), ids_to(7), chain_edges(7),
       issues({{"large_layer_justification_required", "sizeJustification", justification_required(7)}})},
      {"six nodes, 500 characters",
       changed(chain_draft(6), [](LayerDraft& d) { d.size_justification = repeat("y", 500) + "   "; }), ids_to(6),
       chain_edges(6), "ok"},
      {"six nodes, 501 characters",
       changed(chain_draft(6), [](LayerDraft& d) { d.size_justification = repeat("y", 501); }), ids_to(6),
       chain_edges(6), issues({{"large_layer_justification_too_long", "sizeJustification", justification_too_long}})},
      {"five nodes need none", chain_draft(5), ids_to(5), chain_edges(5), "ok"},
      {"five nodes: a short one is not examined",
       changed(chain_draft(5), [](LayerDraft& d) { d.size_justification = "short"; }), ids_to(5), chain_edges(5), "ok"},
      {"route ends against the edges",
       changed(chain_draft(3),
               [](LayerDraft& d) {
                 // The first route names the nodes of edge 101 in reverse and passes. The second
                 // names 1 and 3 while edge 102 joins 2 and 3. Both are members, so the layout
                 // check lets them through and the comparison with the edge record finds the
                 // mismatch.
                 d.layout->edge_routes = {route(101, {end(2), end(1)}), route(102, {end(1), end(3)})};
               }),
       ids_to(3), chain_edges(3),
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[1].ends",
                "Edge 102 joins nodes 2 and 3. List exactly those two nodes as its ends."}})},
      {"first edge reaching outside",
       changed(chain_draft(3),
               [](LayerDraft& d) {
                 // Edge 103 also reaches outside, to node 8, but the check stops at the first such
                 // record, and so the message names 102.
                 d.edges = edges({101, 102, 103});
               }),
       ids_to(3),
       {edge(101, 1, 2), edge(102, 3, 9), edge(103, 8, 1)},
       single("edge_outside_layer", "edges",
              "Edge 102 connects a node outside this layer. Include both endpoints or remove the edge.")},
      {"membership comes from the node records",
       chain_draft(2),
       {1},
       chain_edges(2),
       single("edge_outside_layer", "edges",
              "Edge 101 connects a node outside this layer. Include both endpoints or remove the edge.")},
      {"disconnected",
       changed(chain_draft(3), [](LayerDraft& d) { d.edges = edges({101}); }),
       ids_to(3),
       {edge(101, 1, 2)},
       single("disconnected_layer", "edges",
              "The layer is disconnected: 2/3 nodes are reachable. Add edges that connect every visible node.")},
      {"collected findings stop the later phases",
       changed(chain_draft(3),
               [](LayerDraft& d) {
                 // This row holds three faults from three phases: no shape, ends 1 and 3 on an
                 // edge that joins 1 and 2, and an edge leading to node 9. Just the first is
                 // expected, because the collected findings end validation.
                 d.layout->edge_shape.reset();
                 d.layout->edge_routes = {route(101, {end(1), end(3)})};
               }),
       ids_to(3),
       {edge(101, 1, 2), edge(102, 2, 9)},
       issues({{"missing_edge_shape", "layout.edgeShape", missing_shape}})},
      {"route-end findings stop the later phases",
       changed(chain_draft(3),
               [](LayerDraft& d) {
                 // With edge 101 as the single record, node 3 cannot be reached either. That is
                 // not reported, since the mismatch returns before the walk.
                 d.layout->edge_routes = {route(101, {end(1), end(3)})};
               }),
       ids_to(3),
       {edge(101, 1, 2)},
       issues({{"edge_route_ends_mismatch", "layout.edgeRoutes[0].ends",
                "Edge 101 joins nodes 1 and 2. List exactly those two nodes as its ends."}})},
  };
}

TEST(LayerCandidateValidate, Table) {
  for (const CandidateCase& c : candidate_cases()) {
    SCOPED_TRACE(c.label);
    // A copy to compare with afterwards, as validation must leave the draft as it was.
    const LayerDraft before = c.draft;
    // The node records start empty and are filled on the next line from the ids in the row.
    LayerCandidate candidate{c.draft, {}, c.edge_records};
    for (std::int64_t id : c.node_records) candidate.nodes.push_back(graph_node(id));
    EXPECT_EQ(describe(candidate.validate()), c.expected);
    EXPECT_EQ(c.draft.nodes, before.nodes);
    EXPECT_EQ(c.draft.layout, before.layout);
    // Trimming is for counting alone: a justification with spaces around it must keep them.
    EXPECT_EQ(c.draft.size_justification, before.size_justification);
  }
}

// ---- JSON --------------------------------------------------------------------

struct WriteCase {
  // The text serves in both directions, as the exact output for the layer and as the input that
  // must read back to an equal one.
  std::string_view label;
  GraphLayer layer;
  std::string_view text;
};

std::vector<WriteCase> write_cases() {
  // The nodes are listed as 2, 1 to show that writing keeps their order. An absent default node,
  // client key or renderer is left out of the text, whereas an absent layout is written as null.
  GraphLayer bare{std::nullopt, LayerId::unchecked(5), std::nullopt, nodes({2, 1}),
                  {},           std::nullopt,          std::nullopt, RecordState::draft};
  // Sets every optional member and so fixes their order in the text. It also fixes number format:
  // whole coordinates get a decimal point, as in 0.0 and 1.0, and 0.1 + 0.2 is written as
  // 0.30000000000000004, the digits needed to read the same double back.
  GraphLayer full{node(1),
                  LayerId::unchecked(6),
                  "overview",
                  nodes({1, 2}),
                  edges({10}),
                  LayerLayout{1,
                              {place(1, 0, 0.25), place(2, 1, 0.1)},
                              "arc-outward",
                              {route(10, {end(1, "top"), end(2)}, {{0.5, 0.1 + 0.2}, {1e-7, 0.125}}, "straight")}},
                  "artifact",
                  RecordState::accepted};
  GraphLayer no_routes = bare;
  // With no shape and no routes, both edgeShape and edgeRoutes disappear from the text.
  no_routes.layout = LayerLayout{1, {place(2, 0.75, 0.5)}, std::nullopt, {}};
  GraphLayer bare_route = bare;
  // An empty placement list is still written as [], while empty ends and waypoints are left out,
  // so route(3) becomes an object with just its edgeId.
  bare_route.layout = LayerLayout{1, {}, "default", {route(3), route(4, {}, {}, "elbow-horizontal")}};
  return {
      {"absent members left out, layout null", bare,
       R"({"id":5,"nodes":[2,1],"edges":[],"layout":null,"state":"draft"})"},
      {"every member, in order", full,
       R"({"defaultNodeId":1,"id":6,"clientKey":"overview","nodes":[1,2],"edges":[10],"layout":{"version":1,)"
       R"("placements":[{"nodeId":1,"x":0.0,"y":0.25},{"nodeId":2,"x":1.0,"y":0.1}],"edgeShape":"arc-outward",)"
       R"("edgeRoutes":[{"edgeId":10,"shape":"straight","ends":[{"nodeId":1,"side":"top"},{"nodeId":2}],)"
       R"("waypoints":[{"x":0.5,"y":0.30000000000000004},{"x":1e-7,"y":0.125}]}]},"renderer":"artifact",)"
       R"("state":"accepted"})"},
      {"layout without shape and routes", no_routes,
       R"({"id":5,"nodes":[2,1],"edges":[],"layout":{"version":1,"placements":[{"nodeId":2,"x":0.75,"y":0.5}]},)"
       R"("state":"draft"})"},
      {"routes without ends and waypoints", bare_route,
       R"({"id":5,"nodes":[2,1],"edges":[],"layout":{"version":1,"placements":[],"edgeShape":"default",)"
       R"("edgeRoutes":[{"edgeId":3},{"edgeId":4,"shape":"elbow-horizontal"}]},"state":"draft"})"},
  };
}

TEST(GraphLayerJson, WritesTableOrderAndReadsBack) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(json::write_text(c.layer), c.text);
    const auto back = json::read_text<GraphLayer>(c.text);
    // Stops before back is dereferenced and shows the path of the member that could not be read.
    ASSERT_TRUE(back.has_value()) << back.error().with_path();
    EXPECT_EQ(*back, c.layer);
  }
}

TEST(GraphLayerJson, CoordinatesRoundTripExactly) {
  // Values that lose something if written with too few digits or in a careless format: sums and
  // fractions without a short decimal form, the smallest positive double, the largest double below
  // 1, and negative zero.
  const double values[] = {
      0.1 + 0.2, 1.0 / 3.0, std::numeric_limits<double>::denorm_min(), std::nextafter(1.0, 0.0), -0.0, 1e-7, 0.7};
  for (double value : values) {
    SCOPED_TRACE(value);
    // The value goes into a placement and a waypoint, which are different types with coordinates
    // of their own.
    const LayerLayout written{1, {place(1, value, value)}, "default", {route(2, {end(1), end(3)}, {{value, value}})}};
    const auto back = json::read_text<LayerLayout>(json::write_text(written));
    ASSERT_TRUE(back.has_value()) << back.error().with_path();
    // Negative zero compares equal to zero, so the equality check that follows would not notice a
    // lost sign.
    EXPECT_EQ(std::signbit(back->placements[0].x), std::signbit(value));
    EXPECT_EQ(back->placements[0].x, value);
    EXPECT_EQ(back->edge_routes[0].waypoints[0].y, value);
  }
}

// Reading checks form and leaves the layout rules to validation. Version 7, shape "anything" and
// side "Up" all read without complaint, although validate_authored_layout would report each of
// them.
TEST(GraphLayerJson, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string_view refusal;  // empty: reads
  };
  // Some limits behind the rows: 4294967296 is 2 to the power 32, one more than a 32-bit unsigned
  // version can hold, and -1 is below its range. Null stands for absent in optional members such
  // as clientKey, but edgeRoutes is a list and refuses it. Ids start at 1, so 0 and -2 are refused
  // with the name of their id type.
  const Case cases[] = {
      // Any member order, unknown members ignored, absent optional members.
      {R"({"state":"draft","layout":null,"edges":[],"nodes":[1],"id":3,"colour":"red"})", ""},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"stopped"})", ""},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","defaultNodeId":null,"clientKey":null,"renderer":null})", ""},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"placements":[{"y":1,"x":0,"nodeId":1}],)"
       R"("version":1,"edgeRoutes":[]}})",
       ""},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":7,"placements":[],)"
       R"("edgeShape":"anything","edgeRoutes":[{"edgeId":1,"shape":"x","ends":[{"nodeId":1,"side":"Up"}]}]}})",
       ""},
      // Required members.
      {R"({"nodes":[1],"edges":[],"state":"draft"})", "missing field `id`"},
      {R"({"id":3,"edges":[],"state":"draft"})", "missing field `nodes`"},
      {R"({"id":3,"nodes":[1],"state":"draft"})", "missing field `edges`"},
      {R"({"id":3,"nodes":[1],"edges":[]})", "missing field `state`"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"placements":[]}})",
       "layout: missing field `version`"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1}})",
       "layout: missing field `placements`"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1,"placements":[{"nodeId":1,"x":0}]}})",
       "layout.placements[0]: missing field `y`"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1,"placements":[],)"
       R"("edgeRoutes":[{"shape":"default"}]}})",
       "layout.edgeRoutes[0]: missing field `edgeId`"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1,"placements":[],)"
       R"("edgeRoutes":[{"edgeId":1,"ends":[{"side":"top"}]}]}})",
       "layout.edgeRoutes[0].ends[0]: missing field `nodeId`"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1,"placements":[],)"
       R"("edgeRoutes":[{"edgeId":1,"waypoints":[{"x":0}]}]}})",
       "layout.edgeRoutes[0].waypoints[0]: missing field `y`"},
      // Values of the wrong kind or out of range.
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":-1,"placements":[]}})", "layout.version"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":4294967296,"placements":[]}})",
       "layout.version"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1,"placements":[],"edgeRoutes":null}})",
       "layout.edgeRoutes"},
      {R"({"id":3,"nodes":[0],"edges":[],"state":"draft"})", "nodes[0]: NodeId must be a positive integer"},
      {R"({"id":3,"nodes":[1],"edges":[-2],"state":"draft"})", "edges[0]: EdgeId must be a positive integer"},
      {R"({"id":0,"nodes":[1],"edges":[],"state":"draft"})", "LayerId must be a positive integer"},
      {R"({"id":3,"nodes":[1],"edges":[],"state":"draft","layout":{"version":1,)"
       R"("placements":[{"nodeId":1,"x":"0.5","y":0}]}})",
       "layout.placements[0].x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = json::read_text<GraphLayer>(c.text);
    if (c.refusal.empty()) {
      // The streamed text is built only if the expectation fails, so error() is not called after a
      // successful read.
      EXPECT_TRUE(read.has_value()) << read.error().with_path();
    } else {
      ASSERT_FALSE(read.has_value());
      // A substring is enough. For values of the wrong kind the rows name just the path, such as
      // layout.version, which leaves the wording of the reader open.
      EXPECT_NE(read.error().with_path().find(c.refusal), std::string::npos) << read.error().with_path();
    }
  }
}

// No ends and an empty list of ends mean the same thing, so both texts must give equal layouts.
TEST(GraphLayerJson, AbsentAndEmptyListsReadAlike) {
  const auto absent = json::read_text<LayerLayout>(R"({"version":1,"placements":[],"edgeRoutes":[{"edgeId":4}]})");
  const auto empty = json::read_text<LayerLayout>(
      R"({"version":1,"placements":[],"edgeRoutes":[{"edgeId":4,"ends":[],"waypoints":[]}]})");
  ASSERT_TRUE(absent.has_value()) << absent.error().with_path();
  ASSERT_TRUE(empty.has_value()) << empty.error().with_path();
  EXPECT_EQ(*absent, *empty);
  // The shorter form is the one written. Text that came with empty lists therefore does not come
  // back unchanged, though it still reads as the same value.
  EXPECT_EQ(json::write_text(*empty), R"({"version":1,"placements":[],"edgeRoutes":[{"edgeId":4}]})");
  // Integers read as coordinates.
  const auto whole = json::read_text<NodePlacement>(R"({"nodeId":2,"x":1,"y":0})");
  ASSERT_TRUE(whole.has_value()) << whole.error().with_path();
  EXPECT_EQ(*whole, place(2, 1.0, 0.0));
}

// Builds a resolved layer in memory, checks its text, and reads that text back.
TEST(ResolvedLayerJson, WritesFourMembersInOrder) {
  // The actions are left untouched and stay empty, which the expected text shows as an empty list
  // and not as a missing member.
  ResolvedLayer resolved;
  resolved.layer = GraphLayer{std::nullopt, LayerId::unchecked(5), "k",          nodes({1}),
                              {},           std::nullopt,          std::nullopt, RecordState::accepted};
  resolved.nodes = {graph_node(1)};
  // Edge 10 is not listed in the layer and its endpoint 2 has no record. Neither writing nor
  // reading compares these parts with one another.
  resolved.edges = {edge(10, 1, 2)};
  const std::string text = json::write_text(resolved);
  // The node's own text comes from write_text, so this test fixes where the node stands and not
  // what its JSON looks like.
  EXPECT_EQ(text, R"({"layer":{"id":5,"clientKey":"k","nodes":[1],"edges":[],"layout":null,"state":"accepted"},)"
                  R"("nodes":[)" +
                      json::write_text(resolved.nodes[0]) +
                      R"(],"edges":[{"id":10,"endpoints":[1,2],"state":"draft"}],"actions":[]})");
  const auto back = json::read_text<ResolvedLayer>(text);
  ASSERT_TRUE(back.has_value()) << back.error().with_path();
  EXPECT_EQ(back->layer, resolved.layer);
  EXPECT_EQ(back->edges, resolved.edges);
  // Guards the index below; an empty list would otherwise be read past its end.
  ASSERT_EQ(back->nodes.size(), 1u);
  EXPECT_EQ(back->nodes[0].id, node(1));
  EXPECT_TRUE(back->actions.empty());

  // This text has everything but actions; a layer without a layout is readable, as ReadingRules
  // shows. Unlike ends or waypoints, the list of actions is required even when empty, which is why
  // it is also written when empty.
  EXPECT_FALSE(json::read_text<ResolvedLayer>(R"({"layer":{"id":5,"nodes":[],"edges":[],"state":"draft"},)"
                                              R"("nodes":[],"edges":[]})")
                   .has_value());
}

}  // namespace model_layer_test
}  // namespace vostrek::graph
