// Layer, layout and edge records as the app server reads them from
// graph-server answers (resolved layers, accepted closures) and writes
// them back inside its own answers.
#include <string>

#include <gtest/gtest.h>

#include "graph/model/edge.h"
#include "graph/model/layer.h"
#include "graph_records/conformance.h"

namespace vostrek::app_server {
namespace {

using conformance::Case;
using conformance::Via;

// A row names either the text written back or the message of the refusal. An absent layout and a
// null one both come back as null, while {} and [] are layouts of their own, with version 0 and no
// placements. defaultNodeId, clientKey and renderer are left out when absent. The positional form
// follows the written order: defaultNodeId, id, clientKey, nodes, edges, layout, renderer, state.
// The length in a too-short message is the index of the first required element not found: []
// passes over the optional defaultNodeId at index 0 and stops at id, index 1.
constexpr Case layer_members[] = {
    {.name = "no layout",
     .input = R"({"id":2,"nodes":[1],"edges":[],"state":"draft"})",
     .writes = R"({"id":2,"nodes":[1],"edges":[],"layout":null,"state":"draft"})"},
    {.name = "a null layout",
     .input = R"({"id":2,"nodes":[1],"edges":[],"layout":null,"state":"draft"})",
     .writes = R"({"id":2,"nodes":[1],"edges":[],"layout":null,"state":"draft"})"},
    {.name = "an empty layout",
     .input = R"({"id":2,"nodes":[1],"edges":[],"layout":{},"state":"draft"})",
     .writes = R"({"id":2,"nodes":[1],"edges":[],"layout":{"version":0,"placements":[]},"state":"draft"})"},
    {.name = "an empty positional layout",
     .input = R"({"id":2,"nodes":[1],"edges":[],"layout":[],"state":"draft"})",
     .writes = R"({"id":2,"nodes":[1],"edges":[],"layout":{"version":0,"placements":[]},"state":"draft"})"},
    {.name = "every member",
     .input =
         R"({"state":"accepted","renderer":"radial","layout":{"version":1,"placements":[{"nodeId":1,"x":0.5,"y":0.5}],"edgeShape":"curved","edgeRoutes":[{"edgeId":3,"shape":"straight","ends":[{"nodeId":1,"side":"left"}],"waypoints":[{"x":0.25,"y":0.75}]}]},"edges":[3],"nodes":[1,2],"clientKey":"root","id":2,"defaultNodeId":1})",
     .writes =
         R"({"defaultNodeId":1,"id":2,"clientKey":"root","nodes":[1,2],"edges":[3],"layout":{"version":1,"placements":[{"nodeId":1,"x":0.5,"y":0.5}],"edgeShape":"curved","edgeRoutes":[{"edgeId":3,"shape":"straight","ends":[{"nodeId":1,"side":"left"}],"waypoints":[{"x":0.25,"y":0.75}]}]},"renderer":"radial","state":"accepted"})"},
    {.name = "node order is kept",
     .input = R"({"id":2,"nodes":[9,1,5],"edges":[7,3],"state":"draft"})",
     .writes = R"({"id":2,"nodes":[9,1,5],"edges":[7,3],"layout":null,"state":"draft"})"},
    {.name = "unknown members",
     .input = R"({"id":2,"nodes":[],"edges":[],"state":"draft","nodeCount":0,"layout2":{}})",
     .writes = R"({"id":2,"nodes":[],"edges":[],"layout":null,"state":"draft"})"},
    {.name = "a node id of zero",
     .input = R"({"id":2,"nodes":[3,0],"edges":[],"state":"draft"})",
     .fails = "NodeId must be a positive integer"},
    {.name = "an edge id of zero",
     .input = R"({"id":2,"nodes":[3],"edges":[0],"state":"draft"})",
     .fails = "EdgeId must be a positive integer"},
    {.name = "a layer id of zero",
     .input = R"({"id":0,"nodes":[3],"edges":[],"state":"draft"})",
     .fails = "LayerId must be a positive integer"},
    {.name = "no nodes", .input = R"({"id":2,"edges":[],"state":"draft"})", .fails = "missing field `nodes`"},
    {.name = "null nodes",
     .input = R"({"id":2,"nodes":null,"edges":[],"state":"draft"})",
     .fails = "invalid type: null, expected a sequence"},
    {.name = "version below zero",
     .input = R"({"id":2,"nodes":[],"edges":[],"layout":{"version":-1},"state":"draft"})",
     .fails = "invalid value: integer `-1`, expected u32"},
    {.name = "version of two to the thirty-second",
     .input = R"({"id":2,"nodes":[],"edges":[],"layout":{"version":4294967296},"state":"draft"})",
     .fails = "invalid value: integer `4294967296`, expected u32"},
    {.name = "version two to the thirty-second less one",
     .input = R"({"id":2,"nodes":[],"edges":[],"layout":{"version":4294967295},"state":"draft"})",
     .writes = R"({"id":2,"nodes":[],"edges":[],"layout":{"version":4294967295,"placements":[]},"state":"draft"})"},
    {.name = "a layout version the graph server refuses is taken",
     .input =
         R"({"id":2,"nodes":[],"edges":[],"layout":{"version":7,"placements":[{"nodeId":4,"x":3,"y":-2}]},"state":"draft"})",
     .writes =
         R"({"id":2,"nodes":[],"edges":[],"layout":{"version":7,"placements":[{"nodeId":4,"x":3.0,"y":-2.0}]},"state":"draft"})"},
    {.name = "a null edge shape is none",
     .input = R"({"id":2,"nodes":[],"edges":[],"layout":{"edgeShape":null},"state":"draft"})",
     .writes = R"({"id":2,"nodes":[],"edges":[],"layout":{"version":0,"placements":[]},"state":"draft"})"},
    {.name = "positional",
     .input = R"([null,2,null,[1],[],null,null,"draft"])",
     .writes = R"({"id":2,"nodes":[1],"edges":[],"layout":null,"state":"draft"})"},
    {.name = "positional, empty",
     .input = "[]",
     .fails = "invalid length 1, expected struct GraphLayer with 8 elements"},
    {.name = "positional without state",
     .input = R"([null,2,null,[1],[],null,null])",
     .fails = "invalid length 7, expected struct GraphLayer with 8 elements"},
    {.name = "a nested fault shows its message alone",
     .input =
         R"({"id":2,"nodes":[],"edges":[],"layout":{"edgeRoutes":[{"edgeId":3,"ends":[{"nodeId":0}]}]},"state":"draft"})",
     .fails = "NodeId must be a positive integer"},
    {.name = "a nested fault with its path",
     .via = Via::path,
     .input =
         R"({"id":2,"nodes":[],"edges":[],"layout":{"edgeRoutes":[{"edgeId":3,"ends":[{"nodeId":0}]}]},"state":"draft"})",
     .fails = "layout.edgeRoutes[0].ends[0].nodeId: NodeId must be a positive integer at line 1 column 85"},
};

// Rows without .via expect the bare message; the last row asks for Via::path and so expects the
// member path and the column as well. Column 85 is the 0 of nodeId: 75 characters come before its
// key, and "nodeId":0 takes ten more. An edit to that input ahead of the 0 changes the expected
// number. The two rows at the u32 limit belong together: 4294967295 is the largest version taken,
// and one more is refused.
TEST(GraphLayerRecords, Members) { conformance::expect_table<graph::GraphLayer>(layer_members); }

// Only edgeId is required: [9] and {"edgeId":9} read alike, and shape, ends and waypoints stay out
// of the output when absent. [] already stops at index 0, so its message says length 0. A null
// side counts as no side, but null ends are refused: the list may be absent, yet once given it
// must be a list.
constexpr Case layer_routes[] = {
    {.name = "an edge id alone", .input = R"({"edgeId":9})", .writes = R"({"edgeId":9})"},
    {.name = "positional, an edge id alone", .input = "[9]", .writes = R"({"edgeId":9})"},
    {.name = "positional, empty",
     .input = "[]",
     .fails = "invalid length 0, expected struct EdgeRoute with 4 elements"},
    {.name = "positional, in full",
     .input = R"([9,"curved",[[4,"top"],[5]],[[0.5,1]]])",
     .writes =
         R"({"edgeId":9,"shape":"curved","ends":[{"nodeId":4,"side":"top"},{"nodeId":5}],"waypoints":[{"x":0.5,"y":1.0}]})"},
    {.name = "positional, too long",
     .input = R"([9,null,[],[],1])",
     .fails = "invalid length 5, expected fewer elements in array"},
    {.name = "a side that names no side",
     .input = R"({"edgeId":9,"ends":[{"nodeId":4,"side":"diagonal"}]})",
     .writes = R"({"edgeId":9,"ends":[{"nodeId":4,"side":"diagonal"}]})"},
    {.name = "a null side",
     .input = R"({"edgeId":9,"ends":[{"nodeId":4,"side":null}]})",
     .writes = R"({"edgeId":9,"ends":[{"nodeId":4}]})"},
    {.name = "null ends", .input = R"({"edgeId":9,"ends":null})", .fails = "invalid type: null, expected a sequence"},
    {.name = "a waypoint out of range",
     .input = R"({"edgeId":9,"waypoints":[{"x":2,"y":-1}]})",
     .writes = R"({"edgeId":9,"waypoints":[{"x":2.0,"y":-1.0}]})"},
    {.name = "a waypoint with a string x",
     .input = R"({"edgeId":9,"waypoints":[{"x":"2","y":1}]})",
     .fails = R"(invalid type: string "2", expected f64)"},
    {.name = "an end without its node",
     .input = R"({"edgeId":9,"ends":[{"side":"top"}]})",
     .fails = "missing field `nodeId`"},
};

// Names and coordinates are not checked for meaning here: the side "diagonal" and the waypoint at
// 2, -1 pass through. The JSON type is checked, so "2" in quotes is no f64. Whole numbers come
// back with a decimal point, 2 as 2.0 and -1 as -1.0, and the expected texts have to spell them
// that way.
TEST(GraphLayerRecords, EdgeRoutes) { conformance::expect_table<graph::EdgeRoute>(layer_routes); }

// Exported edge routes hold their waypoints as text.
constexpr Case layer_points[] = {
    {.name = "from a value", .input = R"({"x":0.5,"y":1})", .writes = R"({"x":0.5,"y":1.0})"},
    {.name = "from text", .via = Via::text, .input = R"({"y":1,"x":0.5})", .writes = R"({"x":0.5,"y":1.0})"},
    {.name = "positional from text", .via = Via::text, .input = "[0.5, 1]", .writes = R"({"x":0.5,"y":1.0})"},
    {.name = "a string from text",
     .via = Via::text,
     .input = R"({"x":"a","y":1})",
     .fails = R"(invalid type: string "a", expected f64 at line 1 column 8)"},
    {.name = "no y from text",
     .via = Via::text,
     .input = R"({"x":1})",
     .fails = "missing field `y` at line 1 column 7"},
    {.name = "one coordinate positional",
     .input = "[1]",
     .fails = "invalid length 1, expected struct LayoutPoint with 2 elements"},
};

// The text rows expect a position and the value rows do not, as a parsed value has no columns
// left. A value of the wrong type is placed at its own last character: in {"x":"a","y":1} the
// string ends at column 8. A missing member is known only at the closing brace, which is column 7
// of {"x":1}.
TEST(GraphLayerRecords, LayoutPoints) { conformance::expect_table<graph::LayoutPoint>(layer_points); }

// All three members are required, so [1,0.5] stops at index 2 and reports length 2. A null
// coordinate is refused with a message about its type; it is read neither as zero nor as a missing
// member.
constexpr Case layer_placements[] = {
    {.name = "member form", .input = R"({"nodeId":1,"x":0,"y":1})", .writes = R"({"nodeId":1,"x":0.0,"y":1.0})"},
    {.name = "positional", .input = "[1,0.5,0.5]", .writes = R"({"nodeId":1,"x":0.5,"y":0.5})"},
    {.name = "no y", .input = "[1,0.5]", .fails = "invalid length 2, expected struct NodePlacement with 3 elements"},
    {.name = "a null x", .input = R"({"nodeId":1,"x":null,"y":1})", .fails = "invalid type: null, expected f64"},
};

// The positional form exists for reading only: both forms are written as an object in the order
// nodeId, x, y.
TEST(GraphLayerRecords, Placements) { conformance::expect_table<graph::NodePlacement>(layer_placements); }

// endpoints is a pair, so a list is refused on either side of two, with different wording: one or
// none says that an array of length 2 was expected, three says that fewer elements were. For a
// number in its place the message quotes the value, for an object it says just map.
constexpr Case layer_edges[] = {
    {.name = "one endpoint",
     .input = R"({"id":3,"endpoints":[1],"state":"draft"})",
     .fails = "invalid length 1, expected an array of length 2"},
    {.name = "no endpoints",
     .input = R"({"id":3,"endpoints":[],"state":"draft"})",
     .fails = "invalid length 0, expected an array of length 2"},
    {.name = "three endpoints",
     .input = R"({"id":3,"endpoints":[1,2,3],"state":"draft"})",
     .fails = "invalid length 3, expected fewer elements in array"},
    {.name = "endpoints not a list",
     .input = R"({"id":3,"endpoints":5,"state":"draft"})",
     .fails = "invalid type: integer `5`, expected an array of length 2"},
    {.name = "endpoints an object",
     .input = R"({"id":3,"endpoints":{"a":1},"state":"draft"})",
     .fails = "invalid type: map, expected an array of length 2"},
    {.name = "endpoints in their order",
     .input = R"({"id":3,"endpoints":[8,2],"state":"stopped"})",
     .writes = R"({"id":3,"endpoints":[8,2],"state":"stopped"})"},
    {.name = "an unknown state",
     .input = R"({"id":3,"endpoints":[1,2],"state":"deleted"})",
     .fails = "unknown variant `deleted`, expected one of `draft`, `accepted`, `stopped`"},
};

// The order of the pair survives: [8,2] is not sorted into [2,8], so a reader of the edge can
// still tell the first endpoint from the second. The state is a closed set of three names, unlike
// the kind of a node, which takes a string outside the known ones.
TEST(GraphLayerRecords, Edges) { conformance::expect_table<graph::GraphEdge>(layer_edges); }

// leasedActionId is absent here, so the expected text in ResolvedLayers has to add it as null. The
// other members come back as they stand.
constexpr std::string_view layer_resolved_node =
    R"({"id":1,"kind":"concept","icon":"star","title":"T","detail":"D","state":"accepted"})";

// The inner records keep the rules they have when read alone, and their messages come through
// unchanged. One bad node or edge refuses the whole layer, so no partial result reaches the
// caller. actions is required even when there are none.
TEST(GraphLayerRecords, ResolvedLayers) {
  // The length of this text matters to the last row: {"layer": takes 9 characters, this text 51,
  // and 43 more lead up to and include the 5 given as icon, which makes column 103. A member added
  // here moves that column.
  const std::string layer = R"({"id":2,"nodes":[1],"edges":[3],"state":"accepted"})";
  // Both endpoints name node 1. Such an edge is taken: the reader wants two ids and does not
  // compare them.
  const std::string edge = R"({"id":3,"endpoints":[1,1],"state":"accepted"})";
  const std::string node(layer_resolved_node);
  const std::string full =
      "{\"layer\":" + layer + ",\"nodes\":[" + node + "],\"edges\":[" + edge + "],\"actions\":[],\"extra\":true}";
  // Besides the dropped extra member, this differs from the input in two places: the layer gains
  // "layout":null and the node gains "leasedActionId":null.
  const std::string written =
      R"({"layer":{"id":2,"nodes":[1],"edges":[3],"layout":null,"state":"accepted"},"nodes":[{"id":1,"leasedActionId":null,"kind":"concept","icon":"star","title":"T","detail":"D","state":"accepted"}],"edges":[{"id":3,"endpoints":[1,1],"state":"accepted"}],"actions":[]})";
  const std::string without_actions = "{\"layer\":" + layer + ",\"nodes\":[],\"edges\":[]}";
  // Only the outer record is positional; the layer, the node and the edge inside keep their member
  // form. Each level may use its own form.
  const std::string positional = "[" + layer + ",[" + node + "],[" + edge + "],[]]";
  // The three elements fill layer, nodes and edges, so the one not found is actions at index 3.
  const std::string positional_short = "[" + layer + ",[],[]]";
  // The 5 is neither a string nor an object, so it is refused as an icon. Two rows share this
  // text, one for the bare message and one for the path and column.
  const std::string bad_node =
      "{\"layer\":" + layer +
      R"(,"nodes":[{"id":1,"kind":"concept","icon":5,"title":"T","detail":"D","state":"accepted"}],"edges":[],"actions":[]})";
  const std::string bad_edge =
      "{\"layer\":" + layer + R"(,"nodes":[],"edges":[{"id":3,"endpoints":[1],"state":"accepted"}],"actions":[]})";
  const std::string null_nodes = "{\"layer\":" + layer + R"(,"nodes":null,"edges":[],"actions":[]})";
  // The constexpr tables above show that a Case does not own its text. Each joined string
  // therefore needs a name that outlives the call of expect_table; a temporary joined inside a row
  // would be gone before the row is read.
  const Case cases[] = {
      {.name = "in full, unknown members skipped", .input = full, .writes = written},
      {.name = "positional", .input = positional, .writes = written},
      {.name = "no actions", .input = without_actions, .fails = "missing field `actions`"},
      {.name = "positional without actions",
       .input = positional_short,
       .fails = "invalid length 3, expected struct ResolvedLayer with 4 elements"},
      {.name = "a bad node fails the whole layer",
       .input = bad_node,
       .fails = "icon must be a symbol string or typed image reference"},
      {.name = "a bad edge fails the whole layer",
       .input = bad_edge,
       .fails = "invalid length 1, expected an array of length 2"},
      {.name = "null nodes", .input = null_nodes, .fails = "invalid type: null, expected a sequence"},
      {.name = "a number", .input = "3", .fails = "invalid type: integer `3`, expected struct ResolvedLayer"},
      {.name = "a bad node with its path",
       .via = Via::path,
       .input = bad_node,
       .fails = "nodes[0].icon: icon must be a symbol string or typed image reference at line 1 column 103"},
  };
  conformance::expect_table<graph::ResolvedLayer>(cases);
}

}  // namespace
}  // namespace vostrek::app_server
