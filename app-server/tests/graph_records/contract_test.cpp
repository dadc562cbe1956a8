// What every graph record reader shares on the app server side: the two
// forms, unknown, absent, null and repeated members, ids, record states,
// the three ways a failure is shown, and the members whose rule differs
// between the graph side and the app side.
#include <gtest/gtest.h>

#include "graph/model/edge.h"
#include "graph/model/interaction_input.h"
#include "graph/model/layer.h"
#include "graph/model/node.h"
#include "graph/model/record_state.h"
#include "graph_records/conformance.h"

namespace vostrek::app_server {
namespace {

using conformance::Case;
using conformance::Via;
constexpr json::Profile graph_side = json::Profile::graph;

constexpr std::string_view contract_edge_written = R"({"id":3,"endpoints":[1,2],"state":"accepted"})";

constexpr Case contract_edge_forms[] = {
    {.name = "member form",
     .input = R"({"id":3,"endpoints":[1,2],"state":"accepted"})",
     .writes = contract_edge_written},
    {.name = "members in any order",
     .input = R"({"state":"accepted","endpoints":[1,2],"id":3})",
     .writes = contract_edge_written},
    {.name = "positional form", .input = R"([3,[1,2],"accepted"])", .writes = contract_edge_written},
    {.name = "positional form from text",
     .via = Via::text,
     .input = R"([3,[1,2],"accepted"])",
     .writes = contract_edge_written},
    {.name = "positional form one short",
     .input = R"([3,[1,2]])",
     .fails = "invalid length 2, expected struct GraphEdge with 3 elements"},
    {.name = "positional form one long",
     .input = R"([3,[1,2],"accepted",null])",
     .fails = "invalid length 4, expected fewer elements in array"},
    {.name = "an integer", .input = "5", .fails = "invalid type: integer `5`, expected struct GraphEdge"},
    {.name = "a string", .input = R"("edge")", .fails = R"(invalid type: string "edge", expected struct GraphEdge)"},
    {.name = "null", .input = "null", .fails = "invalid type: null, expected struct GraphEdge"},
    {.name = "unknown member of any value",
     .input = R"({"id":3,"endpoints":[1,2],"state":"accepted","extra":{"deep":[null,{"x":1}]},"Id":"no"})",
     .writes = contract_edge_written},
    {.name = "names match case-sensitively",
     .input = R"({"ID":3,"endpoints":[1,2],"state":"accepted"})",
     .fails = "missing field `id`"},
    {.name = "first missing member in table order", .input = R"({"state":"accepted"})", .fails = "missing field `id`"},
    {.name = "present members before absent ones",
     .input = R"({"id":-1,"endpoints":[1,2]})",
     .fails = "EdgeId must be a positive integer"},
    {.name = "a repeated member of an answer keeps its last value",
     .input = R"({"id":1,"endpoints":[1,2],"state":"accepted","id":3})",
     .writes = contract_edge_written},
    {.name = "a repeated member of stored text",
     .via = Via::text,
     .input = R"({"id":3,"id":3,"endpoints":[1,2],"state":"accepted"})",
     .fails = "duplicate field `id` at line 1 column 12"},
    {.name = "positional form one long, from text",
     .via = Via::text,
     .input = R"([3,[1,2],"accepted",null])",
     .fails = "trailing characters at line 1 column 21"},
    {.name = "a null required member",
     .input = R"({"id":3,"endpoints":null,"state":"accepted"})",
     .fails = "invalid type: null, expected an array of length 2"},
};

TEST(GraphRecordContract, RecordForms) { conformance::expect_table<graph::GraphEdge>(contract_edge_forms); }

constexpr Case contract_ids[] = {
    {.name = "zero",
     .input = R"({"id":0,"endpoints":[1,2],"state":"draft"})",
     .fails = "EdgeId must be a positive integer"},
    {.name = "negative",
     .input = R"({"id":-7,"endpoints":[1,2],"state":"draft"})",
     .fails = "EdgeId must be a positive integer"},
    {.name = "one point zero is a float, not a bad id",
     .input = R"({"id":1.0,"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid type: floating point `1.0`, expected i64"},
    {.name = "an exponent is a float",
     .input = R"({"id":1e3,"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid type: floating point `1000.0`, expected i64"},
    {.name = "largest id",
     .input = R"({"id":9223372036854775807,"endpoints":[1,2],"state":"draft"})",
     .writes = R"({"id":9223372036854775807,"endpoints":[1,2],"state":"draft"})"},
    {.name = "one past the largest id",
     .input = R"({"id":9223372036854775808,"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid value: integer `9223372036854775808`, expected i64"},
    {.name = "a string id",
     .input = R"({"id":"3","endpoints":[1,2],"state":"draft"})",
     .fails = R"(invalid type: string "3", expected i64)"},
    {.name = "a boolean id",
     .input = R"({"id":true,"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid type: boolean `true`, expected i64"},
    {.name = "a null id",
     .input = R"({"id":null,"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid type: null, expected i64"},
    {.name = "a list id",
     .input = R"({"id":[3],"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid type: sequence, expected i64"},
    {.name = "an object id",
     .input = R"({"id":{},"endpoints":[1,2],"state":"draft"})",
     .fails = "invalid type: map, expected i64"},
    {.name = "node ids in endpoints",
     .input = R"({"id":3,"endpoints":[1,0],"state":"draft"})",
     .fails = "NodeId must be a positive integer"},
};

TEST(GraphRecordContract, Ids) { conformance::expect_table<graph::GraphEdge>(contract_ids); }

TEST(GraphRecordContract, IdsOfEveryKindNameThemselves) {
  constexpr Case node_ids[] = {{.input = "0", .fails = "NodeId must be a positive integer"},
                               {.input = "4", .writes = "4"}};
  constexpr Case layer_ids[] = {{.input = "-1", .fails = "LayerId must be a positive integer"}};
  constexpr Case action_ids[] = {{.input = "0", .fails = "ActionId must be a positive integer"}};
  constexpr Case edge_ids[] = {{.input = "0", .fails = "EdgeId must be a positive integer"}};
  conformance::expect_table<graph::NodeId>(node_ids);
  conformance::expect_table<graph::LayerId>(layer_ids);
  conformance::expect_table<graph::ActionId>(action_ids);
  conformance::expect_table<graph::EdgeId>(edge_ids);
}

constexpr std::string_view contract_unknown_state =
    "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped`";

constexpr Case contract_states[] = {
    {.name = "each name", .input = R"("draft")", .writes = R"("draft")"},
    {.name = "accepted", .input = R"("accepted")", .writes = R"("accepted")"},
    {.name = "stopped", .input = R"("stopped")", .writes = R"("stopped")"},
    {.name = "one member holding null", .input = R"({"draft":null})", .writes = R"("draft")"},
    {.name = "one member holding null, from text",
     .via = Via::text,
     .input = R"({"stopped":null})",
     .writes = R"("stopped")"},
    {.name = "one member holding true",
     .input = R"({"draft":true})",
     .fails = "invalid type: boolean `true`, expected unit"},
    {.name = "another letter case", .input = R"("Draft")", .fails = contract_unknown_state},
    {.name = "the name is looked up before the value", .input = R"({"Draft":true})", .fails = contract_unknown_state},
    {.name = "no member", .input = "{}", .fails = "invalid value: map, expected map with a single key"},
    {.name = "two members",
     .input = R"({"accepted":null,"draft":null})",
     .fails = "invalid value: map, expected map with a single key"},
    {.name = "a number", .input = "5", .fails = "invalid type: integer `5`, expected string or map"},
    {.name = "null", .input = "null", .fails = "invalid type: null, expected string or map"},
    {.name = "a list", .input = R"(["draft"])", .fails = "invalid type: sequence, expected string or map"},
    {.name = "from text, with a position",
     .via = Via::text,
     .input = R"("Draft")",
     .fails = "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped` at line 1 column 7"},
};

TEST(GraphRecordContract, RecordStates) { conformance::expect_table<graph::RecordState>(contract_states); }

constexpr Case contract_readers[] = {
    {.name = "a value read shows the message alone",
     .input = R"({"id":3,"endpoints":[1,2]})",
     .fails = "missing field `state`"},
    {.name = "a text read adds the place",
     .via = Via::text,
     .input = R"({"id":3,"endpoints":[1,2]})",
     .fails = "missing field `state` at line 1 column 26"},
    {.name = "the place counts lines",
     .via = Via::text,
     .input = "{\n  \"id\": 3,\n  \"endpoints\": [1, 0]\n}",
     .fails = "NodeId must be a positive integer at line 3 column 20"},
    {.name = "a path read names the member",
     .via = Via::path,
     .input = R"({"id":3,"endpoints":[1,0],"state":"draft"})",
     .fails = "endpoints[1]: NodeId must be a positive integer at line 1 column 24"},
    {.name = "a path read of a top-level fault",
     .via = Via::path,
     .input = R"({"id":3,"endpoints":[1,2]})",
     .fails = "missing field `state` at line 1 column 26"},
    {.name = "text that breaks off",
     .via = Via::text,
     .input = R"({"id":3,"endpoints":[1,2)",
     .fails = "EOF while parsing a list at line 1 column 24"},
    {.name = "trailing text",
     .via = Via::text,
     .input = R"({"id":3,"endpoints":[1,2],"state":"draft"} x)",
     .fails = "trailing characters at line 1 column 44"},
};

TEST(GraphRecordContract, ThreeReaders) { conformance::expect_table<graph::GraphEdge>(contract_readers); }

// Of several faults the reader shows the first it meets: in byte order of
// names from a value, in document order from text.
constexpr Case contract_first_fault[] = {
    {.name = "value: icon sorts before kind",
     .input = R"({"kind":1,"icon":2,"id":1,"title":"T","detail":"D","state":"draft"})",
     .fails = "icon must be a symbol string or typed image reference"},
    {.name = "text: kind comes first",
     .via = Via::text,
     .input = R"({"kind":1,"icon":2,"id":1,"title":"T","detail":"D","state":"draft"})",
     .fails = "invalid type: integer `1`, expected a string at line 1 column 9"},
};

TEST(GraphRecordContract, FirstFault) { conformance::expect_table<graph::GraphNode>(contract_first_fault); }

// The members whose rule differs between the two sides, read both ways.
constexpr Case contract_profile_layouts[] = {
    {.name = "app: an empty layout", .input = "{}", .writes = R"({"version":0,"placements":[]})"},
    {.name = "graph: an empty layout", .input = "{}", .fails = "missing field `version`", .profile = graph_side},
    {.name = "app: no placements", .input = R"({"version":1})", .writes = R"({"version":1,"placements":[]})"},
    {.name = "graph: no placements",
     .input = R"({"version":1})",
     .fails = "missing field `placements`",
     .profile = graph_side},
    {.name = "app: an empty positional layout", .input = "[]", .writes = R"({"version":0,"placements":[]})"},
    {.name = "graph: an empty positional layout",
     .input = "[]",
     .fails = "invalid length 0, expected struct LayerLayout with 4 elements",
     .profile = graph_side},
    {.name = "app: a positional layout stops after placements",
     .input = R"([1,[[4,0.5,0.25]]])",
     .writes = R"({"version":1,"placements":[{"nodeId":4,"x":0.5,"y":0.25}]})"},
    {.name = "graph: a positional layout stops after placements",
     .input = R"([1,[[4,0.5,0.25]]])",
     .fails = "invalid length 2, expected struct LayerLayout with 4 elements",
     .profile = graph_side},
    {.name = "both: null placements",
     .input = R"({"version":1,"placements":null})",
     .fails = "invalid type: null, expected a sequence"},
};

TEST(GraphRecordContract, ProfileLayoutDefaults) {
  conformance::expect_table<graph::LayerLayout>(contract_profile_layouts);
}

constexpr Case contract_profile_routes[] = {
    {.name = "app: a positional route of an edge id", .input = "[9]", .writes = R"({"edgeId":9})"},
    {.name = "graph: a positional route of an edge id",
     .input = "[9]",
     .fails = "invalid length 1, expected struct EdgeRoute with 4 elements",
     .profile = graph_side},
};

TEST(GraphRecordContract, ProfileRoutes) { conformance::expect_table<graph::EdgeRoute>(contract_profile_routes); }

constexpr Case contract_profile_nodes[] = {
    {.name = "app: a positional node of an id",
     .input = "[1]",
     .fails = "invalid length 3, expected struct GraphNode with 10 elements"},
    {.name = "graph: a positional node of an id",
     .input = "[1]",
     .fails = "invalid length 1, expected struct GraphNode with 10 elements",
     .profile = graph_side},
};

TEST(GraphRecordContract, ProfileNodes) { conformance::expect_table<graph::GraphNode>(contract_profile_nodes); }

constexpr std::string_view contract_interaction_node =
    R"({"id":5,"kind":"user-interaction","icon":"chat","title":"Hi","detail":"","state":"accepted"})";

TEST(GraphRecordContract, ProfileInteractionInputContexts) {
  const std::string without = std::string(R"({"interaction":)") + std::string(contract_interaction_node) + "}";
  const std::string with =
      std::string(R"({"interaction":)") + std::string(contract_interaction_node) + R"(,"contexts":[]})";
  const std::string written = std::string(R"({"completionContractStatus":"legacy","interaction":)") +
                              std::string(contract_interaction_node) + R"(,"contexts":[]})";
  const Case cases[] = {
      {.name = "app: contexts absent", .input = without, .fails = "missing field `contexts`"},
      {.name = "graph: contexts absent", .input = without, .writes = written, .profile = graph_side},
      {.name = "app: contexts empty", .input = with, .writes = written},
  };
  conformance::expect_table<graph::InteractionInput>(cases);
}

// The graph server's own reads keep their rules: a member the app side
// defaults is still required there, whichever way the graph side reads.
TEST(GraphRecordContract, GraphSideIsTheDefaultProfile) {
  EXPECT_FALSE(json::read_value<graph::LayerLayout>(nlohmann::json::object()).has_value());
  EXPECT_FALSE(json::read_text<graph::LayerLayout>("[]").has_value());
  EXPECT_TRUE(json::read_text<graph::LayerLayout>("[]", json::Profile::app).has_value());
}

}  // namespace
}  // namespace vostrek::app_server
