// The layer draft request: what the reader takes strictly, what it takes as
// any JSON value, and the draft the writer receives from it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph_server/routes/layers/layer_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {
namespace routes_layers_layer_records_test {

// The draft as one line: its ids, texts and layout as the layer record
// writes it (a NaN coordinate shows as null).
std::string describe(const graph::LayerDraft& draft) {
  // The ids are unwrapped into plain integers so that fmt can print each list as a range, such as
  // [2, 1]. Order is kept as the draft has it, so a sorted or reordered list would show up in the
  // comparison: the array form case sends nodes [2,1] and expects them back in that order.
  std::vector<std::int64_t> nodes;
  for (auto id : draft.nodes) nodes.push_back(id.value());
  std::vector<std::int64_t> edges;
  for (auto id : draft.edges) edges.push_back(id.value());
  // Each optional member prints as none when it holds no value, so an absent layout stays distinct
  // from an empty one, which prints as its JSON with version 0 and no placements. An empty client
  // key leaves nothing after key=, and a member whose text really was none would look absent.
  return fmt::format("default={} key={} nodes={} edges={} layout={} size={} renderer={}",
                     draft.default_node_id ? std::to_string(draft.default_node_id->value()) : "none", draft.client_key,
                     nodes, edges, draft.layout ? json::write_text(*draft.layout) : "none",
                     draft.size_justification.value_or("none"), draft.renderer.value_or("none"));
}

// The draft, or the reader's refusal as "<status> <text>".
std::string read(std::string_view body) {
  // A refusal and a draft both end up as one string, so a single comparison in the table covers
  // either outcome. A draft line starts with default= and a refusal with its status number, so the
  // two cannot be confused.
  auto request = json::read_text<LayerDraftRequest>(body);
  if (!request) {
    // The status comes from the reader's error and is not fixed: a body of the wrong shape gives
    // 422, while characters left over after the last expected array element give 400.
    const auto refused = http::json_refusal(request.error());
    return fmt::format("{} {}", refused.status, refused.text);
  }
  // The request is given up to the conversion here, so nothing may read it afterwards.
  return describe(layer_draft_from(std::move(*request)));
}

// The text is spliced in unparsed, which keeps spellings such as 1.0 or 1e0 exactly as the case
// wrote them. Doubled braces are how fmt writes a literal brace. The part before the layout is 49
// characters long, so a layout starts at column 50, and the columns in the expected refusals rely
// on that: for {"placements":null} the null ends at 50 + 17 = 67. Changing this wrapper shifts all
// of those columns.
std::string with_layout(std::string_view layout) {
  return fmt::format(R"({{"clientKey":"k","nodes":[1],"edges":[],"layout":{}}})", layout);
}

// The counterpart of with_layout: the members around the layout are the ones that wrapper sends,
// in the spelling describe gives them, so the two have to change together.
std::string drafted(std::string_view layout) {
  return fmt::format("default=none key=k nodes=[1] edges=[] layout={} size=none renderer=none", layout);
}

// Shared start of the 422 refusals. It has to be a std::string, since the cases append literals to
// it with +. The one 400 case spells out its whole text instead.
const std::string reader = "422 Failed to deserialize the JSON body into the target type: ";

// The table runs from bodies that are accepted to bodies that are refused. Inside a layout, a
// version other than a whole number up to 4294967295 becomes 0, an edge shape or side becomes
// text, and a coordinate that is no number becomes NaN, all without a refusal. Ids, lists and the
// plain text members are strict, and a refusal names the path to the fault, as in
// layout.edgeRoutes[1].ends[0].nodeId.
TEST(LayerDraftRequest, ReadsLayoutValuesAsAnyJsonAndLeavesTheirJudgementToTheChecks) {
  // The cases fill these members by position, so their order matters. The name is used only to
  // label a failure.
  struct Case {
    std::string name;
    std::string body;
    std::string draft;  // or the refusal
  };
  // Shared by the cases that must end without a layout: null, left out, or cut off in the short
  // array form. The renderer case expects this line too, because a renderer of "artifact" is read
  // but not passed on to the draft.
  const std::string no_layout = "default=none key=k nodes=[1] edges=[] layout=none size=none renderer=none";
  // The array form takes up to seven values in the order defaultNodeId, clientKey, nodes, edges,
  // layout, sizeJustification, renderer, and the first four are required. So [null,"k",[1],[]]
  // reads, three values are an invalid length, and an eighth is trailing characters at column 33,
  // where it stands. Inside an array the path uses indexes, so the end in [[1,null,[[]]]] is
  // edgeRoutes[0][2][0]: the first route, its third value, the first end.
  const Case cases[] = {
      {"a whole version", with_layout(R"({"version":1})"), drafted(R"({"version":1,"placements":[]})")},
      {"the largest version", with_layout(R"({"version":4294967295})"),
       drafted(R"({"version":4294967295,"placements":[]})")},
      {"a version one past it", with_layout(R"({"version":4294967296})"), drafted(R"({"version":0,"placements":[]})")},
      {"a version with a fraction", with_layout(R"({"version":1.0})"), drafted(R"({"version":0,"placements":[]})")},
      {"a version with an exponent", with_layout(R"({"version":1e0})"), drafted(R"({"version":0,"placements":[]})")},
      {"a negative version", with_layout(R"({"version":-1})"), drafted(R"({"version":0,"placements":[]})")},
      {"a version in quotes", with_layout(R"({"version":"1"})"), drafted(R"({"version":0,"placements":[]})")},
      {"no version", with_layout("{}"), drafted(R"({"version":0,"placements":[]})")},
      {"a named edge shape", with_layout(R"({"version":1,"edgeShape":"straight"})"),
       drafted(R"({"version":1,"placements":[],"edgeShape":"straight"})")},
      {"an empty edge shape", with_layout(R"({"version":1,"edgeShape":""})"),
       drafted(R"({"version":1,"placements":[],"edgeShape":""})")},
      {"a number as edge shape", with_layout(R"({"version":1,"edgeShape":3})"),
       drafted(R"({"version":1,"placements":[],"edgeShape":"3"})")},
      {"an object as edge shape, sorted and compact",
       with_layout(R"({"version":1,"edgeShape":{"b":1, "a":[true, 2.5]}})"),
       drafted(R"({"version":1,"placements":[],"edgeShape":"{\"a\":[true,2.5],\"b\":1}"})")},
      {"a null edge shape", with_layout(R"({"version":1,"edgeShape":null})"),
       drafted(R"({"version":1,"placements":[]})")},
      {"coordinates of every kind",
       with_layout(R"({"version":1,"placements":[{"nodeId":1,"x":-3,"y":18446744073709551615},)"
                   R"({"nodeId":2,"x":"0.5","y":true},{"nodeId":3,"x":[0],"y":{}},{"nodeId":4}]})"),
       drafted(R"({"version":1,"placements":[{"nodeId":1,"x":-3.0,"y":1.8446744073709552e19},)"
               R"({"nodeId":2,"x":null,"y":null},{"nodeId":3,"x":null,"y":null},{"nodeId":4,"x":null,"y":null}]})")},
      {"routes without ends, with null ends and with none",
       with_layout(R"({"version":1,"edgeRoutes":[{"edgeId":1},{"edgeId":2,"ends":null},{"edgeId":3,"ends":[]}]})"),
       drafted(R"({"version":1,"placements":[],"edgeRoutes":[{"edgeId":1},{"edgeId":2},{"edgeId":3}]})")},
      {"route shapes and sides of every kind",
       with_layout(R"({"version":1,"edgeRoutes":[{"edgeId":1,"shape":2,"ends":[{"nodeId":1,"side":true},)"
                   R"({"nodeId":2,"side":"left"},{"nodeId":3}],"waypoints":[{"x":0.25},{}]}]})"),
       drafted(R"({"version":1,"placements":[],"edgeRoutes":[{"edgeId":1,"shape":"2","ends":[{"nodeId":1,)"
               R"("side":"true"},{"nodeId":2,"side":"left"},{"nodeId":3}],"waypoints":[{"x":0.25,"y":null},)"
               R"({"x":null,"y":null}]}]})")},
      {"unknown members everywhere",
       R"({"clientKey":"k","nodes":[1],"edges":[],"extra":1,"layout":{"version":1,"x":2,"placements":)"
       R"([{"nodeId":1,"x":0,"y":0,"z":1}],"edgeRoutes":[{"edgeId":1,"bend":0,"ends":[{"nodeId":1,"q":0}],)"
       R"("waypoints":[{"x":0,"y":0,"w":0}]}]}})",
       drafted(R"({"version":1,"placements":[{"nodeId":1,"x":0.0,"y":0.0}],"edgeRoutes":[{"edgeId":1,"ends":)"
               R"([{"nodeId":1}],"waypoints":[{"x":0.0,"y":0.0}]}]})")},
      {"a null layout", with_layout("null"), no_layout},
      {"no layout", R"({"clientKey":"k","nodes":[1],"edges":[]})", no_layout},
      {"a renderer stays out of the draft", R"({"clientKey":"k","nodes":[1],"edges":[],"renderer":"artifact"})",
       no_layout},
      {"empty member lists", R"({"clientKey":"","nodes":[],"edges":[],"defaultNodeId":null})",
       "default=none key= nodes=[] edges=[] layout=none size=none renderer=none"},
      {"the array form",
       R"([2,"k",[2,1],[3],[1,[[2,0.5,1]],"straight",[[3,null,null,[[0.1,0.2],[]]]]],"why","artifact"])",
       R"(default=2 key=k nodes=[2, 1] edges=[3] layout={"version":1,"placements":[{"nodeId":2,"x":0.5,"y":1.0}],)"
       R"("edgeShape":"straight","edgeRoutes":[{"edgeId":3,"waypoints":[{"x":0.1,"y":0.2},{"x":null,"y":null}]}]})"
       R"( size=why renderer=none)"},
      {"the shortest array form", R"([null,"k",[1],[]])", no_layout},
      {"empty arrays for a layout and a point", R"([null,"k",[1],[],[0,[],null,[[1,null,[],[[]]]]]])",
       R"(default=none key=k nodes=[1] edges=[] layout={"version":0,"placements":[],"edgeRoutes":[{"edgeId":1,)"
       R"("waypoints":[{"x":null,"y":null}]}]} size=none renderer=none)"},
      // Refused by the reader.
      {"null nodes", R"({"clientKey":"k","nodes":null,"edges":[]})",
       reader + "nodes: invalid type: null, expected a sequence at line 1 column 29"},
      {"no client key", R"({"nodes":[1],"edges":[]})", reader + "missing field `clientKey` at line 1 column 24"},
      {"a client key twice", R"({"clientKey":"k","clientKey":"k","nodes":[1],"edges":[]})",
       reader + "duplicate field `clientKey` at line 1 column 28"},
      {"a numeric client key", R"({"clientKey":5,"nodes":[1],"edges":[]})",
       reader + "clientKey: invalid type: integer `5`, expected a string at line 1 column 14"},
      {"a numeric size justification", R"({"clientKey":"k","nodes":[1],"edges":[],"sizeJustification":5})",
       reader + "sizeJustification: invalid type: integer `5`, expected a string at line 1 column 61"},
      {"a boolean renderer", R"({"clientKey":"k","nodes":[1],"edges":[],"renderer":true})",
       reader + "renderer: invalid type: boolean `true`, expected a string at line 1 column 55"},
      {"a layout that is no record", with_layout("5"),
       reader + "layout: invalid type: integer `5`, expected struct LayerLayoutRequest at line 1 column 50"},
      {"null placements", with_layout(R"({"placements":null})"),
       reader + "layout.placements: invalid type: null, expected a sequence at line 1 column 67"},
      {"an edge id of zero", R"({"clientKey":"k","nodes":[1],"edges":[0]})",
       reader + "edges[0]: EdgeId must be a positive integer at line 1 column 39"},
      {"a wrong node id deep inside",
       with_layout(R"({"edgeRoutes":[{"edgeId":1},{"edgeId":2,"ends":[{"nodeId":-4}]}]})"),
       reader + "layout.edgeRoutes[1].ends[0].nodeId: NodeId must be a positive integer at line 1 column 109"},
      {"an end without its node", with_layout(R"({"edgeRoutes":[{"edgeId":1},{"edgeId":2,"ends":[{"side":"top"}]}]})"),
       reader + "layout.edgeRoutes[1].ends[0]: missing field `nodeId` at line 1 column 111"},
      {"null waypoints", with_layout(R"({"edgeRoutes":[{"edgeId":1,"waypoints":null}]})"),
       reader + "layout.edgeRoutes[0].waypoints: invalid type: null, expected a sequence at line 1 column 92"},
      {"an array form without the edges", R"([null,"k",[1]])",
       reader + "invalid length 3, expected struct LayerDraftRequest with 7 elements at line 1 column 14"},
      {"an array form with a value too many", R"([null,"k",[1],[],null,null,null,1])",
       "400 Failed to parse the request body as JSON: trailing characters at line 1 column 33"},
      {"a placement without its node", with_layout(R"({"placements":[[]]})"),
       reader + "layout.placements[0]: invalid length 0, expected struct NodePlacementRequest with 3 elements at "
                "line 1 column 66"},
      {"a route without its edge", with_layout(R"({"edgeRoutes":[[]]})"),
       reader + "layout.edgeRoutes[0]: invalid length 0, expected struct EdgeRouteRequest with 4 elements at "
                "line 1 column 66"},
      {"an end without its node in the array form, placed by index", with_layout(R"({"edgeRoutes":[[1,null,[[]]]]})"),
       reader + "layout.edgeRoutes[0][2][0]: invalid length 0, expected struct EdgeEndRequest with 2 elements at "
                "line 1 column 75"},
  };
  for (const auto& c : cases) {
    // The comparison sits on one line for the whole table, so without the name a failure would not
    // tell which case it came from.
    SCOPED_TRACE(c.name);
    // The text has to match exactly, including member order, number spelling and the reported
    // column. This check is not fatal, so one wrong case does not hide the ones after it.
    EXPECT_EQ(read(c.body), c.draft);
  }
}

// The table cannot settle this, because describe shows a NaN only as null. Here x is given in
// quotes and y is left out, and both must end as the same bit pattern.
TEST(LayerDraftRequest, ACoordinateThatIsNoNumberBecomesTheQuietNaN) {
  auto request = json::read_text<LayerDraftRequest>(with_layout(R"({"placements":[{"nodeId":1,"x":"0.5"}]})"));
  // These fatal checks come before each access they guard: reading an empty result or indexing an
  // empty list would be undefined behaviour and not a plain test failure.
  ASSERT_TRUE(request.has_value());
  const auto draft = layer_draft_from(std::move(*request));
  ASSERT_TRUE(draft.layout.has_value());
  ASSERT_EQ(draft.layout->placements.size(), 1u);
  // Bits are compared because a NaN is unequal even to itself, so comparing the doubles would
  // fail. In 0x7FF8000000000000 the sign is clear, the exponent is all ones and only the top
  // fraction bit is set, which is the quiet bit.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(draft.layout->placements[0].x), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(draft.layout->placements[0].y), 0x7FF8000000000000u);
}

// Three outcomes are told apart: null gives no value, a string gives its own characters without
// quotes, and any other value shown gives its compact JSON text.
TEST(LayerDraftRequest, RepairableEdgeShapeNamesEveryValue) {
  // The nullptr converts to a JSON null, not to an empty string, so the result holds nothing at
  // all.
  EXPECT_EQ(repairable_edge_shape(nullptr), std::nullopt);
  EXPECT_EQ(repairable_edge_shape("arc-circle"), "arc-circle");
  EXPECT_EQ(repairable_edge_shape(false), "false");
  // Keys are sorted at both depths, so z with y before x comes out as a, then z with x before y.
  // The escaped letter is decoded on parsing and written back as the character itself, not as an
  // escape.
  EXPECT_EQ(repairable_edge_shape(nlohmann::json::parse(R"({"z":{"y":1,"x":2},"a":"\u00e9"})")),
            "{\"a\":\"\u00e9\",\"z\":{\"x\":2,\"y\":1}}");
}

}  // namespace routes_layers_layer_records_test
}  // namespace vostrek::graph_server
