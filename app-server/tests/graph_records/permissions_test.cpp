// The app server's reading of an interaction's permission description and
// of single permissions, from the graph server's answer values: each case
// is input JSON and the exact record written back or the exact error.
#include "graph/model/permission.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph_records/conformance.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace permissions_conformance_test {

using Case = app_server::conformance::ExpectedCase;

// Lets a test name only the record type and pass its cases as one braced list. The third text of a
// case is either the record written back or the error.
template <class T>
void run(const std::vector<Case>& cases) {
  app_server::conformance::expect_expected_table<T>(cases);
}

// Serves as input and as expected output, with members in the order they are written: version,
// enabled, permissions, and kind before the id. Cases that give the same content in another order
// or as an array must come back as this text.
const std::string v2 = R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":5}]})";

// The version picks the form wherever it stands in the object. It is matched as text, so the
// number 2 is refused though "2" is known. The remaining members are strict: an unlisted one is an
// error, and when both are missing enabled is named first. The entry list is kept as given,
// repeats included; they fall away only in required_response_sources.
TEST(InteractionPermissionsConformance, TaggedByVersion) {
  run<InteractionPermissions>({
      {"version 2", v2, v2},
      {"version 1", R"({"version":"1","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":5}]})",
       R"({"version":"1","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":5}]})"},
      {"the tag last", R"({"permissions":[{"nodeId":5,"kind":"navigate.add"}],"enabled":true,"version":"2"})", v2},
      {"an empty list, disabled", R"({"version":"1","enabled":false,"permissions":[]})",
       R"({"version":"1","enabled":false,"permissions":[]})"},
      {"entries keep their order and repeats",
       R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":9},)"
       R"({"kind":"invoke.resolve","actionId":4},{"kind":"navigate.add","nodeId":9}]})",
       R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":9},)"
       R"({"kind":"invoke.resolve","actionId":4},{"kind":"navigate.add","nodeId":9}]})"},

      {"version as a number", R"({"version":2,"enabled":true,"permissions":[]})",
       "invalid type: integer `2`, expected variant identifier"},
      {"version 3", R"({"version":"3","enabled":true,"permissions":[]})", "unknown variant `3`, expected `2` or `1`"},
      {"version null", R"({"version":null,"enabled":true,"permissions":[]})",
       "invalid type: null, expected variant identifier"},
      {"no version", R"({"enabled":true,"permissions":[]})", "missing field `version`"},
      {"an extra member", R"({"version":"2","enabled":true,"permissions":[],"note":"x"})",
       "unknown field `note`, expected `enabled` or `permissions`"},
      {"an extra member in version 1", R"({"version":"1","enabled":true,"permissions":[],"note":"x"})",
       "unknown field `note`, expected `enabled` or `permissions`"},
      {"without permissions", R"({"version":"2","enabled":true})", "missing field `permissions`"},
      {"without both, enabled is named first", R"({"version":"2"})", "missing field `enabled`"},
      {"enabled as a string", R"({"version":"2","enabled":"true","permissions":[]})",
       "invalid type: string \"true\", expected a boolean"},
      {"null enabled", R"({"version":"2","enabled":null,"permissions":[]})", "invalid type: null, expected a boolean"},
      {"null permissions", R"({"version":"2","enabled":true,"permissions":null})",
       "invalid type: null, expected a sequence"},
      {"an entry that does not read", R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add"}]})",
       "missing field `nodeId`"},
      {"neither object nor array", "5",
       "invalid type: integer `5`, expected internally tagged enum InteractionPermissions"},
      {"null", "null", "invalid type: null, expected internally tagged enum InteractionPermissions"},
  });
}

// The graph side refuses every array.
const std::string permissions_array_graph =
    "invalid type: sequence, expected internally tagged enum InteractionPermissions";
// Differs from the text above only in the type it names, since the refusal speaks of the type
// being read.
const std::string permission_array_graph =
    "invalid type: sequence, expected internally tagged enum InteractionPermission";

// The first element is the tag and the rest are the variant's members in order, so lengths are
// counted without the tag: ["2"] has length 0, ["1",true] has length 1, and ["2",true,[],5] has
// length 3 where 2 are expected. An empty array lacks the tag and gets the message for a missing
// version. The last case sets the graph profile, which refuses the array as a whole; the others
// leave the profile at its default, which takes arrays.
TEST(InteractionPermissionsConformance, ArrayFormStartsWithTheTag) {
  run<InteractionPermissions>({
      {"version 2 as an array", R"(["2",true,[{"kind":"navigate.add","nodeId":5}]])", v2},
      {"version 1 as an array", R"(["1",false,[]])", R"({"version":"1","enabled":false,"permissions":[]})"},
      {"entries in their array form too", R"(["2",true,[["navigate.add",5]]])", v2},
      {"an empty array", "[]", "missing field `version`"},
      {"an unknown tag", R"(["3",true,[]])", "unknown variant `3`, expected `2` or `1`"},
      {"the tag as a number", R"([2,true,[]])", "invalid type: integer `2`, expected variant identifier"},
      {"only the tag", R"(["2"])",
       "invalid length 0, expected struct variant InteractionPermissions::V2 with 2 elements"},
      {"without permissions", R"(["1",true])",
       "invalid length 1, expected struct variant InteractionPermissions::V1 with 2 elements"},
      {"one element too many", R"(["2",true,[],5])", "invalid length 3, expected 2 elements in sequence"},
      {"enabled as a string", R"(["2","true",[]])", "invalid type: string \"true\", expected a boolean"},
      {"an entry that does not read", R"(["2",true,[["navigate.add",0]]])", "NodeId must be a positive integer"},
      {"the graph side refuses it", R"(["2",true,[]])", permissions_array_graph, {}, {}, json::Profile::graph},
  });
}

// Each kind admits one member besides the tag, so an id under the other kind's name is an unknown
// field. An id is first read as an i64 and then checked for being positive: 1.5 and null fail the
// first step, 0 and -3 fail the second with the id type's message. 9223372036854775807 is 2^63 -
// 1, the largest value that fits. Kinds are compared with case.
TEST(InteractionPermissionConformance, TaggedByKind) {
  run<InteractionPermission>({
      {"navigate.add", R"({"kind":"navigate.add","nodeId":5})", R"({"kind":"navigate.add","nodeId":5})"},
      {"invoke.resolve, tag last", R"({"actionId":4,"kind":"invoke.resolve"})",
       R"({"kind":"invoke.resolve","actionId":4})"},
      {"the largest id", R"({"kind":"invoke.resolve","actionId":9223372036854775807})",
       R"({"kind":"invoke.resolve","actionId":9223372036854775807})"},

      {"navigate.add carrying actionId is an unknown member", R"({"kind":"navigate.add","actionId":5})",
       "unknown field `actionId`, expected `nodeId`"},
      {"invoke.resolve carrying nodeId", R"({"kind":"invoke.resolve","nodeId":5})",
       "unknown field `nodeId`, expected `actionId`"},
      {"invoke.resolve with action 0", R"({"kind":"invoke.resolve","actionId":0})",
       "ActionId must be a positive integer"},
      {"navigate.add with node -3", R"({"kind":"navigate.add","nodeId":-3})", "NodeId must be a positive integer"},
      {"navigate.add with node 1.0", R"({"kind":"navigate.add","nodeId":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"kind with a capital N", R"({"kind":"Navigate.add","nodeId":5})",
       "unknown variant `Navigate.add`, expected `invoke.resolve` or `navigate.add`"},
      {"kind as a number", R"({"kind":1,"nodeId":5})", "invalid type: integer `1`, expected variant identifier"},
      {"no kind", R"({"nodeId":5})", "missing field `kind`"},
      {"no id", R"({"kind":"navigate.add"})", "missing field `nodeId`"},
      {"null id", R"({"kind":"invoke.resolve","actionId":null})", "invalid type: null, expected i64"},
      {"a string", R"("navigate.add")",
       "invalid type: string \"navigate.add\", expected internally tagged enum InteractionPermission"},
  });
}

// Lengths leave the tag out here too: the tag alone gives 0, and two ids give 2 where 1 is
// expected.
TEST(InteractionPermissionConformance, ArrayFormStartsWithTheTag) {
  run<InteractionPermission>({
      {"navigate.add as an array", R"(["navigate.add",5])", R"({"kind":"navigate.add","nodeId":5})"},
      {"invoke.resolve as an array", R"(["invoke.resolve",4])", R"({"kind":"invoke.resolve","actionId":4})"},
      {"an empty array", "[]", "missing field `kind`"},
      {"only the tag", R"(["navigate.add"])",
       "invalid length 0, expected struct variant InteractionPermission::NavigateAdd with 1 element"},
      {"two ids", R"(["invoke.resolve",4,5])", "invalid length 2, expected 1 element in sequence"},
      {"a null tag", R"([null,5])", "invalid type: null, expected variant identifier"},
      {"kind with a capital N", R"(["Navigate.add",5])",
       "unknown variant `Navigate.add`, expected `invoke.resolve` or `navigate.add`"},
      {"node 0", R"(["navigate.add",0])", "NodeId must be a positive integer"},
      {"the graph side refuses it", R"(["navigate.add",5])", permission_array_graph, {}, {}, json::Profile::graph},
  });
}

// What the app server relies on once a description reads: only version 2,
// enabled, asks for navigate responses.
TEST(InteractionPermissionsConformance, RequiredResponsesFollowVersionAndFlag) {
  // Pairs a whole permission record with the node ids expected from required_response_sources. The
  // vectors are compared element by element, so the order in sources matters.
  struct Row {
    std::string input;
    std::vector<std::int64_t> sources;
  };
  // Shows three rules at once: action 4 must be skipped, node 9 appears twice and must come out
  // once, and node 2 stands after the first 9 but must precede it in the result.
  const std::string entries =
      R"([{"kind":"navigate.add","nodeId":9},{"kind":"invoke.resolve","actionId":4},{"kind":"navigate.add","nodeId":2},)"
      R"({"kind":"navigate.add","nodeId":9}])";
  // The same entries go into each row, so a different result can come only from version or
  // enabled.
  const Row rows[] = {
      {R"({"version":"2","enabled":true,"permissions":)" + entries + "}", {2, 9}},
      {R"({"version":"2","enabled":false,"permissions":)" + entries + "}", {}},
      {R"({"version":"1","enabled":true,"permissions":)" + entries + "}", {}},
  };
  for (const auto& row : rows) {
    // Rows have no names, so a failure prints the input instead.
    SCOPED_TRACE(row.input);
    auto read = json::read_value<InteractionPermissions>(nlohmann::json::parse(row.input));
    // Ends the test at a row that does not read, because *read below needs a value.
    ASSERT_TRUE(read) << read.error().message;
    std::vector<std::int64_t> sources;
    // Ids are unwrapped to plain numbers but not sorted here: {2, 9} has to come in that order
    // from required_response_sources.
    for (const NodeId id : required_response_sources(*read)) sources.push_back(id.value());
    EXPECT_EQ(sources, row.sources);
  }
}

}  // namespace permissions_conformance_test
}  // namespace vostrek::graph
