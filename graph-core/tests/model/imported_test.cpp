/*
 * Pins the JSON contract of the imported conversation records: the staged import, its assets,
 * nodes, edges, actions, layers and turns, and the receipt given back. Two helpers carry most of
 * the checks, one for bodies that must survive a read and write cycle, one for bodies that must be
 * refused with an exact path and message. Shared constants pair a minimal body with its written
 * form and are nested into the larger records. The readers judge shape only, so several accepted
 * bodies hold blank texts or odd values. The closing tests cover stored texts, which are read back
 * with another kind of error, and receipts, which also pass through a generic JSON value.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "graph/model/accepted_graph.h"
#include "graph/model/imported.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph {
namespace model_imported_test {

// A body read, written, and read again from the written text must give the
// same record, and the written text must be exactly `written`.
struct RoundTrip {
  std::string_view name;
  std::string body;
  std::string written;
};

// Writing has to be a fixed point: the first write may reorder members, drop empty ones or add
// nulls, but reading that text and writing it again must change nothing. A failed read returns
// from the helper, so the remaining cases of that list do not run, while a mere text difference
// lets them go on.
template <class T>
void expect_round_trips(const std::vector<RoundTrip>& cases) {
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = json::read_text<T>(c.body);
    ASSERT_TRUE(first) << first.error().with_path();
    const std::string text = json::write_text(*first);
    EXPECT_EQ(text, c.written);
    auto second = json::read_text<T>(text);
    ASSERT_TRUE(second) << second.error().with_path();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(json::write_text(*second), text);
  }
}

// A refused body: the member path and the reader's message (its position
// aside).
struct Refusal {
  std::string_view name;
  std::string body;
  // Names the member that holds the fault, as in "layers[0]". It is empty when the fault belongs
  // to the outermost record, such as a missing, repeated or unknown member of it.
  std::string path;
  std::string message;
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_text<T>(c.body);
    // On an unexpected success this prints the record that was read; the dereference is evaluated
    // only in that case.
    ASSERT_FALSE(read) << json::write_text(*read);
    EXPECT_EQ(read.error().path, c.path);
    EXPECT_EQ(read.error().message, c.message);
  }
}

// Ends up inside larger bodies, and with its opening brace cut off it also serves as the tail of
// bodies that put other members first.
const std::string minimal_action = R"({"id":"a","sourceNodeId":"n","kind":"input","label":"L","variant":"chip"})";
// Absent members fall into two groups when written. sourceLayerId, relation, icon, description,
// targetLayerId, interactionText and input appear as null, while reusable, convertedFromInvoke,
// clientKey, inputActionIds and iconAsset are left out.
const std::string minimal_action_written =
    R"({"id":"a","sourceNodeId":"n","sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
    R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,"input":null})";

// A missing project is written as null, but an empty list disappears, so an absent list and an
// empty one cannot be told apart afterwards. Inside inertInvocations object names are sorted at
// each depth while array order is kept: {"b":1,"a":{"d":2,"c":1}} becomes
// {"a":{"c":1,"d":2},"b":1}. A record may also be given as an array in table order, where the two
// trailing lists may be missing.
TEST(ImportedStage, WrittenInTableOrderWithTheEmptyListsLeftOut) {
  expect_round_trips<ImportedConversationStage>({
      {"required members only", R"({"importId":"i","sourceSha256":"s","threadId":7,"createdAt":"t"})",
       R"({"importId":"i","sourceSha256":"s","projectId":null,"threadId":7,"createdAt":"t"})"},
      {"members out of order, an unknown member, a project and both lists",
       R"({"createdAt":"t","extra":{"a":1},"threadId":7,"projectId":3,"sourceSha256":"s","importId":"i",)"
       R"("inertInvocations":[1,"x",{"b":1,"a":{"d":2,"c":1}}],"standaloneInputs":[)" +
           minimal_action + "]}",
       R"({"importId":"i","sourceSha256":"s","projectId":3,"threadId":7,"createdAt":"t",)"
       R"("inertInvocations":[1,"x",{"a":{"c":1,"d":2},"b":1}],"standaloneInputs":[)" +
           minimal_action_written + "]}"},
      {"null project and empty lists",
       R"({"importId":"i","sourceSha256":"s","projectId":null,"threadId":7,"createdAt":"t",)"
       R"("inertInvocations":[],"standaloneInputs":[]})",
       R"({"importId":"i","sourceSha256":"s","projectId":null,"threadId":7,"createdAt":"t"})"},
      // The begin route, not the reader, refuses these.
      {"blank import id and the reserved thread",
       R"({"importId":"","sourceSha256":" ","threadId":9223372036854775807,"createdAt":""})",
       R"({"importId":"","sourceSha256":" ","projectId":null,"threadId":9223372036854775807,"createdAt":""})"},
      {"five positions", R"(["i","s",null,7,"t"])",
       R"({"importId":"i","sourceSha256":"s","projectId":null,"threadId":7,"createdAt":"t"})"},
  });
}

// A null project is allowed, but a null list is not: a list may be absent or empty, nothing else.
// When several required members are missing, the first in table order is named, wherever the
// others stand in the text. A wrong value is reported as soon as it is met, so {"importId":null}
// fails on the null and not on the members that are missing too.
TEST(ImportedStage, RefusesBodiesOfTheWrongShape) {
  // Leaves out threadId, so that each case can supply its own or show that it is required.
  const std::string head = R"("importId":"i","sourceSha256":"s","createdAt":"t")";
  expect_refusals<ImportedConversationStage>({
      {"project 0", "{" + head + R"(,"threadId":1,"projectId":0})", "projectId",
       "ProjectId must be a positive integer"},
      {"negative thread", "{" + head + R"(,"threadId":-3})", "threadId", "ThreadId must be a positive integer"},
      {"null invocations", "{" + head + R"(,"threadId":1,"inertInvocations":null})", "inertInvocations",
       "invalid type: null, expected a sequence"},
      {"null standalone inputs", "{" + head + R"(,"threadId":1,"standaloneInputs":null})", "standaloneInputs",
       "invalid type: null, expected a sequence"},
      {"a standalone input without its label",
       "{" + head + R"(,"threadId":1,"standaloneInputs":[{"id":"a","sourceNodeId":"n","kind":"input","variant":"c"}]})",
       "standaloneInputs[0]", "missing field `label`"},
      {"first missing in table order", R"({"createdAt":"t","threadId":1})", "", "missing field `importId`"},
      {"thread missing", "{" + head + "}", "", "missing field `threadId`"},
      {"repeated member", "{" + head + R"(,"threadId":1,"importId":"j"})", "", "duplicate field `importId`"},
      {"null import id", R"({"importId":null})", "importId", "invalid type: null, expected a string"},
      {"four positions", R"(["i","s",null,7])", "",
       "invalid length 4, expected struct ImportedConversationStage with 7 elements"},
      {"a number", "5", "", "invalid type: integer `5`, expected struct ImportedConversationStage"},
  });
}

// Unlike the stage, this record refuses unknown members, and does so before it looks for missing
// ones: the body with "extra" also lacks three members, yet the unknown name is reported.
TEST(ImportedVisualAssetContent, ReadsFourRequiredMembersAndRefusesOthers) {
  expect_round_trips<ImportedVisualAssetContent>({
      {"members out of order", R"({"contentBase64":"AQ==","byteLength":1,"mediaType":"image/png","digestSha256":"d"})",
       R"({"digestSha256":"d","mediaType":"image/png","byteLength":1,"contentBase64":"AQ=="})"},
      {"positional", R"(["d","image/png",1,"AQ=="])",
       R"({"digestSha256":"d","mediaType":"image/png","byteLength":1,"contentBase64":"AQ=="})"},
  });
  // byteLength is an unsigned 64-bit integer, so -1 has the right type but a refused value, while
  // 1.5 has the wrong type. The two faults give different messages.
  expect_refusals<ImportedVisualAssetContent>({
      {"unknown member", R"({"digestSha256":"d","extra":1})", "",
       "unknown field `extra`, expected one of `digestSha256`, `mediaType`, `byteLength`, `contentBase64`"},
      {"negative length", R"({"byteLength":-1})", "byteLength", "invalid value: integer `-1`, expected u64"},
      {"fractional length", R"({"byteLength":1.5})", "byteLength", "invalid type: floating point `1.5`, expected u64"},
      {"first missing in table order", R"({"mediaType":"m","contentBase64":""})", "", "missing field `digestSha256`"},
      {"three positions", R"(["d","image/png",1])", "",
       "invalid length 3, expected struct ImportedVisualAssetContent with 4 elements"},
      {"null member", R"({"mediaType":null})", "mediaType", "invalid type: null, expected a string"},
  });
}

// Already compact and in table order, so the same text serves as the body and as the expected
// output.
const std::string asset = R"({"assetId":"a","digestSha256":"d","mediaType":"image/png","byteLength":3,)"
                          R"("provenanceSource":"user","provenanceFileName":"f.png"})";

// The reader accepts empty texts and a zero length; such values have to be judged by whoever uses
// the record.
TEST(ImportedDetailAsset, SixRequiredMembersNoOthers) {
  expect_round_trips<ImportedDetailAsset>({
      {"object", asset, asset},
      {"positional", R"(["a","d","image/png",3,"user","f.png"])", asset},
      {"zero length passes the reader",
       R"({"assetId":"","digestSha256":"","mediaType":"","byteLength":0,"provenanceSource":"","provenanceFileName":""})",
       R"({"assetId":"","digestSha256":"","mediaType":"","byteLength":0,"provenanceSource":"","provenanceFileName":""})"},
  });
  expect_refusals<ImportedDetailAsset>({
      {"no file name", R"({"assetId":"a","digestSha256":"d","mediaType":"m","byteLength":3,"provenanceSource":"user"})",
       "", "missing field `provenanceFileName`"},
      {"unknown member", R"({"assetId":"a","origin":1})", "",
       "unknown field `origin`, expected one of `assetId`, `digestSha256`, `mediaType`, `byteLength`, "
       "`provenanceSource`, `provenanceFileName`"},
      {"five positions", R"(["a","d","image/png",3,"user"])", "",
       "invalid length 5, expected struct ImportedDetailAsset with 6 elements"},
      {"null member", R"({"assetId":null})", "assetId", "invalid type: null, expected a string"},
      {"a text", R"("a")", "", R"(invalid type: string "a", expected struct ImportedDetailAsset)"},
  });
}

TEST(ImportedNode, OptionalMembersLeftOutAndValuesWrittenSorted) {
  // Serves as input and as expected output, since it lists only required members and lists them in
  // written order.
  const std::string minimal = R"({"id":"n","kind":"k","icon":"star","title":"T","detail":"D"})";
  // A false omission flag, an empty asset list and null members all vanish on writing, and the
  // unknown "origin" is skipped. Free-form values are rewritten with sorted names, but the icon is
  // not: a recognised image reference gets its own order, kind before assetId before mediaType. In
  // the positional form the null in second place stands for clientKey, and the four members after
  // detail take their defaults.
  expect_round_trips<ImportedNode>({
      {"required members only", minimal, minimal},
      {"nulls and a false omission flag read as absent",
       R"({"id":"n","clientKey":null,"kind":"k","icon":"star","title":"T","detail":"D","authoredDetail":null,)"
       R"("authoredDetailOmitted":false,"authoredDetailAssets":[],"artifact":null,"origin":{"x":1}})",
       minimal},
      {"every member, an image icon and values with descending member names",
       R"({"artifact":{"z":[{"b":1,"a":2}],"a":null},"authoredDetailAssets":[)" + asset +
           R"(],"authoredDetailOmitted":true,"authoredDetail":{"z":1,"a":{"y":2,"b":3}},"detail":"D","title":"T",)"
           R"("icon":{"mediaType":"image/png","assetId":"a","kind":"image"},"kind":"k","clientKey":"c","id":"n"})",
       R"({"id":"n","clientKey":"c","kind":"k","icon":{"kind":"image","assetId":"a","mediaType":"image/png"},)"
       R"("title":"T","detail":"D","authoredDetail":{"a":{"b":3,"y":2},"z":1},"authoredDetailOmitted":true,)"
       R"("authoredDetailAssets":[)" +
           asset + R"(],"artifact":{"a":null,"z":[{"a":2,"b":1}]}})"},
      // Not an image reference: held as its sorted compact text, written as
      // that text in a string.
      {"an icon object of other members", R"({"id":"n","kind":"k","icon":{"b":1,"a":[2]},"title":"T","detail":"D"})",
       R"({"id":"n","kind":"k","icon":"{\"a\":[2],\"b\":1}","title":"T","detail":"D"})"},
      {"positional", R"(["n",null,"k","star","T","D"])", minimal},
  });
  // Looks at the held text directly, because the written form shows it only after escaping.
  auto held = json::read_text<ImportedNode>(R"({"id":"n","kind":"k","icon":{"b":1,"a":2},"title":"T","detail":"D"})");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->icon, R"({"a":2,"b":1})");
}

TEST(ImportedNode, RefusesIconsAndListsOfTheWrongType) {
  const std::string head = R"("id":"n","kind":"k","title":"T","detail":"D")";
  const std::string icon_text = "icon must be a symbol string or typed image reference";
  // Null is tolerated only where the member is optional: clientKey may be null, but the asset list
  // and the omission flag may not, though both may be absent. The asset case shows that strictness
  // belongs to each record, since ImportedNode skips unknown members while the asset nested in it
  // refuses them.
  expect_refusals<ImportedNode>({
      {"number icon", "{" + head + R"(,"icon":5})", "icon", icon_text},
      {"null icon", "{" + head + R"(,"icon":null})", "icon", icon_text},
      {"array icon", "{" + head + R"(,"icon":["star"]})", "icon", icon_text},
      {"no icon", "{" + head + "}", "", "missing field `icon`"},
      {"first missing in table order", R"({"title":"T"})", "", "missing field `id`"},
      {"null assets", "{" + head + R"(,"icon":"s","authoredDetailAssets":null})", "authoredDetailAssets",
       "invalid type: null, expected a sequence"},
      {"null omission flag", "{" + head + R"(,"icon":"s","authoredDetailOmitted":null})", "authoredDetailOmitted",
       "invalid type: null, expected a boolean"},
      {"an asset with an unknown member", "{" + head + R"(,"icon":"s","authoredDetailAssets":[{"x":1}]})",
       "authoredDetailAssets[0]",
       "unknown field `x`, expected one of `assetId`, `digestSha256`, `mediaType`, `byteLength`, "
       "`provenanceSource`, `provenanceFileName`"},
      {"five positions", R"(["n",null,"k","star","T"])", "",
       "invalid length 5, expected struct ImportedNode with 10 elements"},
  });
}

TEST(ImportedEdgeAndRoute, RoundTripAndRefusals) {
  // Nothing requires the two endpoints to differ, so an edge from "a" to "a" reads. The pair keeps
  // its order.
  expect_round_trips<ImportedEdge>({
      {"object", R"({"endpoints":["a","a"],"id":"e"})", R"({"id":"e","endpoints":["a","a"]})"},
      {"positional", R"(["e",["a","b"]])", R"({"id":"e","endpoints":["a","b"]})"},
  });
  // The pair has exactly two places. A short one is reported on the member itself, a wrong element
  // under its index.
  expect_refusals<ImportedEdge>({
      {"one endpoint", R"({"id":"e","endpoints":["a"]})", "endpoints",
       "invalid length 1, expected an array of length 2"},
      {"one position", R"(["e"])", "", "invalid length 1, expected struct ImportedEdge with 2 elements"},
      {"numeric endpoint", R"({"id":"e","endpoints":["a",2]})", "endpoints[1]",
       "invalid type: integer `2`, expected a string"},
  });
  // Three endpoints: text that holds more than the pair is malformed.
  auto three = json::read_text<ImportedEdge>(R"({"id":"e","endpoints":["a","b","c"]})");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, "trailing characters");

  // Coordinates are doubles: an integer 1 is accepted and written as 1.0, so the text changes
  // while the value does not. The positional form nests, and [["a"]] is a list of one end whose
  // only position is its node id.
  expect_round_trips<ImportedEdgeRoute>({
      {"edge id alone", R"({"edgeId":"e","shape":null})", R"({"edgeId":"e"})"},
      {"every member",
       R"({"waypoints":[{"y":0.5,"x":1}],"ends":[{"nodeId":"a","side":"top"},{"side":null,"nodeId":"b"}],)"
       R"("shape":"elbow","edgeId":"e"})",
       R"({"edgeId":"e","shape":"elbow","ends":[{"nodeId":"a","side":"top"},{"nodeId":"b"}],)"
       R"("waypoints":[{"x":1.0,"y":0.5}]})"},
      {"positional", R"(["e",null,[["a"]]])", R"({"edgeId":"e","ends":[{"nodeId":"a"}]})"},
  });
  expect_refusals<ImportedEdgeRoute>({
      {"null ends", R"({"edgeId":"e","ends":null})", "ends", "invalid type: null, expected a sequence"},
      {"null waypoints", R"({"edgeId":"e","waypoints":null})", "waypoints", "invalid type: null, expected a sequence"},
      {"end without node", R"({"edgeId":"e","ends":[{"side":"top"}]})", "ends[0]", "missing field `nodeId`"},
  });
}

// reusable has three states: null or absent is left out, but an explicit false is kept and written
// first. convertedFromInvoke has only two, so its false is dropped like an absent member. The
// positional body has sixteen of seventeen places, and the one left off, iconAsset, takes its
// default.
TEST(ImportedAction, WrittenWithNullsWhereTheyCarryNoInformation) {
  const std::string full_input =
      R"({"control":"single_select","prompt":"p","options":[{"key":"k","label":"l"}],"minimumSelections":1})";
  // Cutting the first character of a minimal text removes its opening brace, so that a case can
  // put further members in front and still form one object.
  expect_round_trips<ImportedAction>({
      {"required members only", minimal_action, minimal_action_written},
      {"reusable false comes first", R"({"reusable":false,)" + minimal_action.substr(1),
       R"({"reusable":false,)" + minimal_action_written.substr(1)},
      {"null and false members read as absent",
       R"({"reusable":null,"convertedFromInvoke":false,"inputActionIds":[],"icon":null,"iconAsset":null,)"
       R"("clientKey":null,"extra":[1],)" +
           minimal_action.substr(1),
       minimal_action_written},
      {"every member",
       R"({"iconAsset":)" + asset + R"(,"input":)" + full_input +
           R"(,"inputActionIds":["i1","i2"],"interactionText":"go","targetLayerId":"l2","description":"d",)"
           R"("icon":{"assetId":"a","kind":"image"},"variant":"card","label":"L","relation":"expand","kind":"navigate",)"
           R"("sourceLayerId":"l1","sourceNodeId":"n","clientKey":"c","id":"a","convertedFromInvoke":true,"reusable":true})",
       R"({"reusable":true,"convertedFromInvoke":true,"id":"a","clientKey":"c","sourceNodeId":"n","sourceLayerId":"l1",)"
       R"("kind":"navigate","relation":"expand","label":"L","variant":"card","icon":{"kind":"image","assetId":"a"},)"
       R"("description":"d","targetLayerId":"l2","interactionText":"go","inputActionIds":["i1","i2"],"input":)" +
           full_input + R"(,"iconAsset":)" + asset + "}"},
      {"an icon object of other members", R"({"icon":{"z":1,"a":2},)" + minimal_action.substr(1),
       R"({"id":"a","sourceNodeId":"n","sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
       R"("variant":"chip","icon":"{\"a\":2,\"z\":1}","description":null,"targetLayerId":null,)"
       R"("interactionText":null,"input":null})"},
      {"sixteen positions, the icon asset left off",
       R"([null,false,"a",null,"n",null,"input",null,"L","chip",null,null,null,null,[],null])", minimal_action_written},
  });
}

TEST(ImportedAction, RefusesTheWrongShape) {
  // In positional bodies the reported length is the index of the first place that must be given
  // and is not. Fourteen values fill indexes 0 to 13, the list at 14 takes its default, and input
  // at 15 has none, hence "invalid length 15". Bad icons give the shorter "invalid icon" here,
  // because a null icon is legal for an action but not for a node.
  expect_refusals<ImportedAction>({
      {"null conversion flag", R"({"convertedFromInvoke":null})", "convertedFromInvoke",
       "invalid type: null, expected a boolean"},
      {"null input action ids", R"({"inputActionIds":null})", "inputActionIds",
       "invalid type: null, expected a sequence"},
      {"no label and no variant", R"({"id":"a","sourceNodeId":"n","kind":"input"})", "", "missing field `label`"},
      {"numeric icon", R"({"icon":7})", "icon", "invalid icon"},
      {"array icon", R"({"icon":["x"]})", "icon", "invalid icon"},
      {"repeated id", R"({"id":"a","id":"b"})", "", "duplicate field `id`"},
      {"an icon asset without file name",
       R"({"iconAsset":{"assetId":"a","digestSha256":"d","mediaType":"m","byteLength":1,"provenanceSource":"u"}})",
       "iconAsset", "missing field `provenanceFileName`"},
      {"five positions", R"([null,false,"a",null,"n"])", "",
       "invalid length 5, expected struct ImportedAction with 17 elements"},
      {"fourteen positions, the input required by position",
       R"([null,false,"a",null,"n",null,"input",null,"L","chip",null,null,null,null])", "",
       "invalid length 15, expected struct ImportedAction with 17 elements"},
      {"a text", R"("a")", "", R"(invalid type: string "a", expected struct ImportedAction)"},
  });
}

// The layout is the one optional member that stays visible as null when it is absent.
const std::string minimal_layer_written = R"({"id":"l","nodes":[],"edges":[],"layout":null})";

TEST(ImportedLayer, AbsentLayoutWrittenAsNullAndOtherOptionsLeftOut) {
  // A layout's empty edgeRoutes list is dropped, while its placements list is written even when
  // empty. The version keeps its integer form beside coordinates that turn into 0.0 and 1.0. A
  // version of 2 passes, since the reader checks its type and range and not its meaning.
  expect_round_trips<ImportedLayer>({
      {"layout absent", R"({"id":"l","nodes":[],"edges":[]})", minimal_layer_written},
      {"nulls and an unknown member",
       R"({"id":"l","nodes":[],"edges":[],"layout":null,"defaultNodeId":null,"clientKey":null,"renderer":null,)"
       R"("state":"accepted"})",
       minimal_layer_written},
      {"every member",
       R"({"renderer":"artifact","layout":{"edgeRoutes":[],"edgeShape":"straight","placements":[{"y":1,"x":0,)"
       R"("nodeId":"n"},{"nodeId":"m","x":0.25,"y":1.5}],"version":1},"edges":["e"],"nodes":["n","m"],)"
       R"("clientKey":"c","id":"l","defaultNodeId":"n"})",
       R"({"defaultNodeId":"n","id":"l","clientKey":"c","nodes":["n","m"],"edges":["e"],"layout":{"version":1,)"
       R"("placements":[{"nodeId":"n","x":0.0,"y":1.0},{"nodeId":"m","x":0.25,"y":1.5}],"edgeShape":"straight"},)"
       R"("renderer":"artifact"})"},
      {"a layout with a route and a version finalising refuses",
       R"({"id":"l","nodes":[],"edges":[],"layout":{"version":2,"placements":[],"edgeRoutes":[{"edgeId":"e"}]}})",
       R"({"id":"l","nodes":[],"edges":[],"layout":{"version":2,"placements":[],"edgeRoutes":[{"edgeId":"e"}]}})"},
      {"six positions", R"([null,"l",null,[],[],null])", minimal_layer_written},
  });
  // The version is an unsigned 32-bit integer, so 4294967296 is one past the largest value it can
  // hold, and 1.0 is refused although a coordinate may be written either way. 1e400 lies beyond
  // the range of a double and is refused instead of becoming infinity. The two-position body
  // reports length 3 because clientKey at index 2 takes its default and nodes at index 3 does not.
  expect_refusals<ImportedLayer>({
      {"repeated id", R"({"id":"l","id":"m"})", "", "duplicate field `id`"},
      {"null edge routes", R"({"layout":{"version":1,"placements":[],"edgeRoutes":null}})", "layout.edgeRoutes",
       "invalid type: null, expected a sequence"},
      {"fractional version", R"({"layout":{"version":1.0}})", "layout.version",
       "invalid type: floating point `1.0`, expected u32"},
      {"negative version", R"({"layout":{"version":-1}})", "layout.version",
       "invalid value: integer `-1`, expected u32"},
      {"version beyond 32 bits", R"({"layout":{"version":4294967296}})", "layout.version",
       "invalid value: integer `4294967296`, expected u32"},
      {"coordinate beyond a double", R"({"layout":{"placements":[{"x":1e400}]}})", "layout.placements[0].x",
       "number out of range"},
      {"null node id", R"({"nodes":[null]})", "nodes[0]", "invalid type: null, expected a string"},
      {"two positions", R"([null,"l"])", "", "invalid length 3, expected struct ImportedLayer with 7 elements"},
      {"placement without y", R"({"layout":{"placements":[{"nodeId":"n","x":0}]}})", "layout.placements[0]",
       "missing field `y`"},
  });
}

TEST(ImportedAcceptedView, RootActionIsARecordAndLayersNest) {
  // Built only from written forms, so it must come back unchanged. The edge's endpoints name nodes
  // that the empty nodes list does not hold, which the reader accepts because it does not compare
  // members with each other.
  const std::string view = R"({"interactionNodeId":"n0","rootAction":)" + minimal_action_written +
                           R"(,"rootLayerId":"l","layers":[{"layer":)" + minimal_layer_written +
                           R"(,"nodes":[],"edges":[{"id":"e","endpoints":["a","b"]}],"actions":[]}]})";
  expect_round_trips<ImportedAcceptedView>({
      {"object", view, view},
      {"empty layers",
       R"({"layers":[],"rootLayerId":"l","rootAction":)" + minimal_action + R"(,"interactionNodeId":"n"})",
       R"({"interactionNodeId":"n","rootAction":)" + minimal_action_written + R"(,"rootLayerId":"l","layers":[]})"},
  });
  // The root action has to be the full record; an id in its place is refused. Faults inside a
  // layer carry the list index in their path, and an empty layers list is allowed where a null one
  // is not.
  expect_refusals<ImportedAcceptedView>({
      {"root action as an id", R"({"rootAction":"a"})", "rootAction",
       R"(invalid type: string "a", expected struct ImportedAction)"},
      {"layer without actions", R"({"layers":[{"layer":{"id":"l","nodes":[],"edges":[]},"nodes":[],"edges":[]}]})",
       "layers[0]", "missing field `actions`"},
      {"three positions", R"(["n",)" + minimal_action + R"(,"l"])", "",
       "invalid length 3, expected struct ImportedAcceptedView with 4 elements"},
      {"null layers", R"({"layers":null})", "layers", "invalid type: null, expected a sequence"},
  });
}

// annotations is written even when empty, unlike the empty lists of a turn, so a context read
// without that member still gains it on writing.
const std::string context_written =
    R"({"id":"c","target":{"id":"n","kind":"k","icon":"star","title":"T","detail":"D"},)"
    R"("sourceInteractionNodeId":"n0","sourceLayerId":"l","annotations":[]})";
// The option list has no minimumSelections and the value uses the selected form; neither gains a
// null for what it lacks.
const std::string submitted_written =
    R"({"id":"s","rootTurnId":"t2","source":{"interactionNodeId":"n0","layerId":"l","actionId":"a","nodeId":"n"},)"
    R"("action":{"control":"multi_select","prompt":"p","options":[{"key":"k","label":"l"}]},)"
    R"("value":{"selected":[{"key":"k","label":"l"}]}})";

TEST(ImportedTurn, WrittenFormOmitsWhatCarriesNoInformation) {
  // acceptedView is written as null when absent, while the other optional members of a turn are
  // left out.
  const std::string minimal = R"({"sourceTurnId":"t","text":"","acceptedView":null})";
  const std::string full = R"({"sourceTurnId":"t2","text":"hi","interactionNodeId":"n2",)"
                           R"("invokeOrigin":{"sourceTurnId":"t1","sourceActionId":"a"},"contexts":[)" +
                           context_written + R"(],"submittedInputs":[)" + submitted_written +
                           R"(],"acceptedView":{"interactionNodeId":"n2","rootAction":)" + minimal_action_written +
                           R"(,"rootLayerId":"l","layers":[]}})";
  // Unknown members are skipped at each level they occur on here: the turn, the context's target,
  // the submitted input and its source. The expected text is assembled from the shared written
  // constants, so a change to a nested record's form has to be made in those constants as well.
  expect_round_trips<ImportedTurn>({
      {"required members only", R"({"sourceTurnId":"t","text":""})", minimal},
      {"nulls, empty lists and unknown members at any depth",
       R"({"origin":"x","sourceTurnId":"t","text":"","interactionNodeId":null,"invokeOrigin":null,"contexts":[],)"
       R"("submittedInputs":[],"acceptedView":null})",
       minimal},
      {"a context without annotations and an input with an unknown member",
       R"({"sourceTurnId":"t2","text":"hi","contexts":[{"id":"c","sourceLayerId":"l","sourceInteractionNodeId":"n0",)"
       R"("target":{"id":"n","kind":"k","icon":"star","title":"T","detail":"D","state":"accepted"}}],)"
       R"("submittedInputs":[{"id":"s","rootTurnId":"t2","source":{"nodeId":"n","actionId":"a","layerId":"l",)"
       R"("interactionNodeId":"n0","extra":1},"action":{"control":"multi_select","prompt":"p",)"
       R"("options":[{"key":"k","label":"l"}]},"value":{"selected":[{"key":"k","label":"l"}]},"state":"x"}],"acceptedView":null})",
       R"({"sourceTurnId":"t2","text":"hi","contexts":[)" + context_written + R"(],"submittedInputs":[)" +
           submitted_written + R"(],"acceptedView":null})"},
      {"every member", full, full},
      {"seven positions", R"(["t","",null,null,[],[],null])", minimal},
  });
}

TEST(ImportedTurn, RefusesTheWrongShapeWithThePathOfTheMember) {
  std::string deep = "0";
  // The turn, "contexts", the context, its target and the target's own
  // detail hold four levels; 123 more reach the limit of 127.
  std::string deep_path = "contexts[0].target.authoredDetail";
  // Wraps the 0 in 124 arrays. With the four levels around them that makes 128, one more than is
  // allowed.
  for (int i = 0; i < 124; ++i) deep = "[" + deep + "]";
  // One index fewer than there are arrays: the path stops at the place inside the 123rd array
  // where the 124th would open, since that is where reading gives up.
  for (int i = 0; i < 123; ++i) deep_path += "[0]";
  const std::string too_deep =
      R"({"sourceTurnId":"t","text":"x","contexts":[{"target":{"authoredDetail":)" + deep + "}}]}";
  // Most bodies here are incomplete on purpose: a fault found while reading is reported before
  // missing members are looked for, so each case needs to hold little more than its fault. The
  // missing-member cases name the nearest enclosing record. Two positions report length 6, as the
  // four optional places after them take defaults and acceptedView at index 6 has to be given; an
  // empty array already fails at index 0.
  expect_refusals<ImportedTurn>({
      {"null contexts", R"({"contexts":null})", "contexts", "invalid type: null, expected a sequence"},
      {"null submitted inputs", R"({"submittedInputs":null})", "submittedInputs",
       "invalid type: null, expected a sequence"},
      {"numeric turn id", R"({"sourceTurnId":3})", "sourceTurnId", "invalid type: integer `3`, expected a string"},
      {"repeated text", R"({"text":"a","text":"b"})", "", "duplicate field `text`"},
      {"neither required member", R"({"contexts":[]})", "", "missing field `sourceTurnId`"},
      {"an input without action",
       R"({"submittedInputs":[{"id":"s","rootTurnId":"t","source":{"interactionNodeId":"n","layerId":"l",)"
       R"("actionId":"a","nodeId":"n"},"value":{"text":"x"}}]})",
       "submittedInputs[0]", "missing field `action`"},
      {"an input source without node", R"({"submittedInputs":[{"source":{"interactionNodeId":"n"}}]})",
       "submittedInputs[0].source", "missing field `layerId`"},
      {"an answer of neither form", R"({"submittedInputs":[{"value":{"other":1}}]})", "submittedInputs[0].value",
       "data did not match any variant of untagged enum SubmittedInputValue"},
      {"a null context target", R"({"contexts":[{"id":"c","target":null}]})", "contexts[0].target",
       "invalid type: null, expected struct ImportedNode"},
      {"a null annotation list", R"({"contexts":[{"annotations":null}]})", "contexts[0].annotations",
       "invalid type: null, expected a sequence"},
      {"an origin without action", R"({"invokeOrigin":{"sourceTurnId":"t"}})", "invokeOrigin",
       "missing field `sourceActionId`"},
      {"a coordinate deep in the view",
       R"({"acceptedView":{"layers":[{"layer":{"layout":{"placements":[{"x":1e400}]}}}]}})",
       "acceptedView.layers[0].layer.layout.placements[0].x", "number out of range"},
      {"two positions", R"(["t","x"])", "", "invalid length 6, expected struct ImportedTurn with 7 elements"},
      {"no positions", "[]", "", "invalid length 0, expected struct ImportedTurn with 7 elements"},
      {"a 128th level", too_deep, deep_path, "recursion limit exceeded"},
  });
  // The same depth less one level reads.
  const std::string deepest =
      R"({"sourceTurnId":"t","text":"x","contexts":[{"id":"c","target":{"id":"n","kind":"k","icon":"s","title":"T",)"
      R"("detail":"D","authoredDetail":)" +
      deep.substr(1, deep.size() - 2) + R"(},"sourceInteractionNodeId":"n0","sourceLayerId":"l"}]})";
  // Cutting the first and last character removes one pair of brackets and leaves 123 arrays, so 4
  // + 123 gives exactly 127 levels. This body also fills in the required members that the refused
  // one could omit, since it must read to its end.
  EXPECT_TRUE(json::read_text<ImportedTurn>(deepest));

  auto trailing = json::read_text<ImportedTurn>(R"({"sourceTurnId":"t","text":"x"} x)");
  ASSERT_FALSE(trailing);
  // Text after a complete record is a syntax fault, kept apart from the data faults raised for
  // values of the wrong shape.
  EXPECT_EQ(trailing.error().kind, json::ReadError::Kind::syntax);
}

// Stored texts are expected to be readable, so a failure is shown as an engine failure with line
// and column, and without the member path that the other readers' errors carry. The column is that
// of the last character read: 46 is the end of the null, and 20 is the closing brace, the first
// point at which "text" is known to be missing.
TEST(ImportedStoredTexts, ReadBackWithoutAPathAsAnInternalError) {
  auto turn = read_stored_turn(R"({"sourceTurnId":"t","text":"x","contexts":null})");
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "graph engine failed: invalid type: null, expected a sequence at line 1 column 46");

  auto missing = read_stored_turn(R"({"sourceTurnId":"t"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "graph engine failed: missing field `text` at line 1 column 20");

  auto read = read_stored_turn(R"({"sourceTurnId":"t","text":"x","acceptedView":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "x");

  auto actions = read_stored_actions("[" + minimal_action_written + "]");
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1U);
  EXPECT_EQ(actions->front().id, "a");
  // The column counts from the start of the whole list: the bracket is 1 and the first action's
  // closing brace is 11.
  auto bad_actions = read_stored_actions(R"([{"id":"a"}])");
  ASSERT_FALSE(bad_actions);
  EXPECT_EQ(bad_actions.error().display(), "graph engine failed: missing field `sourceNodeId` at line 1 column 11");

  // The elements may be JSON values of different kinds, here a number and an object, but the outer
  // value has to be an array.
  auto invocations = read_stored_inert_invocations(R"([1,{"a":2}])");
  ASSERT_TRUE(invocations);
  EXPECT_EQ(invocations->size(), 2U);
  EXPECT_FALSE(read_stored_inert_invocations("{}"));
}

// A completion output of node 4: root action 6 into layer 5.
nlohmann::json output_value() {
  CompletionOutput output;
  // unchecked skips the positive check, so these ids are right only because the literals are. The
  // numbers have to agree: the action's source is the output's node 4, and its target is the root
  // layer 5.
  output.node_id = NodeId::unchecked(4);
  output.root_action.id = ActionId::unchecked(6);
  output.root_action.source_node_id = NodeId::unchecked(4);
  output.root_action.relation = NavigateRelation::expand;
  output.root_action.target_layer_id = LayerId::unchecked(5);
  output.root_action.state = RecordState::accepted;
  output.root_layer.layer.id = LayerId::unchecked(5);
  output.root_layer.layer.state = RecordState::accepted;
  return json::to_value(output);
}

TEST(ImportedReceipt, GenericValueSortsMembersAndReadsBack) {
  // The first turn has none of its optional members and the second has all of them, so one value
  // covers both forms. The skipped list starts empty and is filled further down.
  ImportedConversationReceipt receipt{
      "i",
      {ImportedTurnReceipt{"t1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       ImportedTurnReceipt{"t2", NodeId::unchecked(4), LayerId::unchecked(5), ActionId::unchecked(6), output_value()}},
      {}};
  const nlohmann::json value = receipt_value(receipt);
  // The generic value orders members by name, so graphNodeId comes first and sourceTurnId last,
  // unlike the table order that write_text gives for a turn receipt. Absent turn members show as
  // null, whereas the empty skipped list is left out altogether.
  EXPECT_EQ(json::write_value(value),
            R"({"importId":"i","turns":[{"graphNodeId":null,"output":null,"rootActionId":null,"rootLayerId":null,)"
            R"("sourceTurnId":"t1"},{"graphNodeId":4,"output":)" +
                json::write_value(output_value()) +
                R"(,"rootActionId":6,)"
                R"("rootLayerId":5,"sourceTurnId":"t2"}]})");
  auto back = json::read_value<ImportedConversationReceipt>(value);
  ASSERT_TRUE(back) << back.error().with_path();
  EXPECT_EQ(*back, receipt);

  // Now that the list has an entry, its member appears. Sorting by name moves the code to the
  // front and the turn id behind the path, while the initializer follows the record's own order of
  // turn, input, code, path and message.
  receipt.skipped_submitted_inputs.push_back(SkippedSubmittedInput{"t2", "s", "code", "submittedInputs[0]", "m"});
  const nlohmann::json skipped = receipt_value(receipt);
  EXPECT_EQ(
      json::write_value(skipped["skippedSubmittedInputs"]),
      R"([{"code":"code","message":"m","path":"submittedInputs[0]","sourceTurnId":"t2","submittedInputId":"s"}])");
  auto skipped_back = json::read_value<ImportedConversationReceipt>(skipped);
  ASSERT_TRUE(skipped_back);
  EXPECT_EQ(*skipped_back, receipt);

  // The app server's side: unknown members skipped, absent optional members
  // read as none.
  auto sparse = json::read_text<ImportedConversationReceipt>(
      R"({"importId":"i","extra":1,"turns":[{"sourceTurnId":"t","other":[1]}]})");
  ASSERT_TRUE(sparse) << sparse.error().with_path();
  // Members not named in the initializer are empty, so absent ids and an absent output must read
  // as none, and the two unknown members must leave no trace.
  EXPECT_EQ(*sparse, (ImportedConversationReceipt{"i", {ImportedTurnReceipt{"t"}}, {}}));

  // Leniency towards unknown members does not extend to required ones: turns, a turn's
  // sourceTurnId and a skipped input's code must all be present.
  expect_refusals<ImportedConversationReceipt>({
      {"no turns", R"({"importId":"i"})", "", "missing field `turns`"},
      {"a turn receipt without its turn", R"({"importId":"i","turns":[{}]})", "turns[0]",
       "missing field `sourceTurnId`"},
      {"a skipped input without code",
       R"({"importId":"i","turns":[],"skippedSubmittedInputs":[{"sourceTurnId":"t","submittedInputId":"s",)"
       R"("path":"p","message":"m"}]})",
       "skippedSubmittedInputs[0]", "missing field `code`"},
  });
}

TEST(ImportedReceipt, TurnIdsArePlainIntegersAndTheOutputReadsAsACompletionOutput) {
  auto plain = json::read_text<ImportedTurnReceipt>(
      R"({"sourceTurnId":"t","graphNodeId":0,"rootLayerId":-2,"rootActionId":9223372036854775807})");
  ASSERT_TRUE(plain) << plain.error().with_path();
  // Zero and negative numbers pass here, so a receipt's own ids carry no promise of being
  // positive. Reading the same number as a standalone NodeId would fail; unchecked is needed to
  // build the expected value.
  EXPECT_EQ(plain->graph_node_id, NodeId::unchecked(0));
  EXPECT_EQ(plain->root_layer_id, LayerId::unchecked(-2));
  EXPECT_EQ(
      json::write_text(*plain),
      R"({"sourceTurnId":"t","graphNodeId":0,"rootLayerId":-2,"rootActionId":9223372036854775807,"output":null})");

  nlohmann::json zero = output_value();
  // Takes a valid output and spoils a single member, so that the refusal can only come from the
  // node id.
  zero["nodeId"] = 0;
  // The output is read as a full completion output with checked ids, so 0 is refused at
  // output.nodeId although graphNodeId in the same receipt may be 0. Being a plain integer still
  // excludes fractions.
  expect_refusals<ImportedTurnReceipt>({
      {"output node 0", R"({"sourceTurnId":"t","output":)" + json::write_value(zero) + "}", "output.nodeId",
       "NodeId must be a positive integer"},
      {"output of another shape", R"({"sourceTurnId":"t","output":{"nodeId":4}})", "output",
       "missing field `rootAction`"},
      {"fractional id", R"({"sourceTurnId":"t","graphNodeId":1.5})", "graphNodeId",
       "invalid type: floating point `1.5`, expected i64"},
  });
}

// Each argument has its own text, so two of them swapped inside make would show up in the fields.
TEST(ImportedInputRejection, KeepsItsThreeTextsInOrder) {
  const ImportedInputRejection rejection = ImportedInputRejection::make("code", "path", "message");
  EXPECT_EQ(rejection.code, "code");
  EXPECT_EQ(rejection.path, "path");
  EXPECT_EQ(rejection.message, "message");
}

}  // namespace model_imported_test
}  // namespace vostrek::graph
