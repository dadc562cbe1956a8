/*
 * Pins how the graph records of an export (nodes, edges, layers, views, interaction contexts and
 * asset associations) are read, refused and written back. Each table goes through expect_cases,
 * which reads every input directly and from inside a tagged line and expects the same outcome from
 * both. Errors are matched here by path and message; their columns are only compared between the
 * two readers, so no table states one. The larger records are built from the smaller shared texts,
 * so a change to one of those reaches several tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/conversation_export/accepted_view.h"
#include "app_server/conversation_export/graph_records.h"
#include "app_server/conversation_export/interaction_context.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "conversation_export/conformance.h"
#include "support/json/compact.h"
#include "support/json/debug.h"
#include "support/json/value.h"

namespace graph_records_test {

namespace json = vostrek::json;
using conformance::Case;
using conformance::expect_cases;
using namespace vostrek::app_server::conversation_export;

// The smallest node, with its keys in the order the writer uses. It has to stay in that order and
// without spaces, since cases with the outcome `ok` expect the input back byte for byte.
const std::string node = R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","state":"accepted"})";
const std::string asset =
    R"({"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":3,"provenance":{"source":"user","fileName":"a.png"}})";
// The members are in written order, so this text serves both as an input and as the expected
// output for an icon given in another order.
const std::string image_icon = R"({"kind":"image","assetId":"asset:1","digestSha256":"ab","mediaType":"image/png"})";

TEST(ExportVisualAssetAssociation, ReadsInAnyOrderAndRefusesNullAndAbsentMembers) {
  // Members are read as they come, so the case with byteLength `1.0` fails there and never gets to
  // the empty provenance after it. An absent provenance and a null one are both refused, but
  // differently: the first is a missing field of the record, the second a type error at the path
  // `provenance`. The array form is refused as well, unlike that of ExportTurnOrigin.
  expect_cases<ExportVisualAssetAssociation>({
      {asset, "ok"},
      {R"({"provenance":{"fileName":"a.png","extra":1,"source":"user"},"byteLength":3,"mediaType":"image/png","digestSha256":"ab","assetId":"asset:1"})",
       "ok: " + asset},
      {R"({"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":3})",
       "error: missing field `provenance`"},
      {R"({"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":3,"provenance":null})",
       "error: provenance: invalid type: null, expected struct ExportVisualAssetProvenance"},
      {R"({"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":1.0,"provenance":{}})",
       "error: byteLength: invalid type: floating point `1.0`, expected u64"},
      {R"(["asset:1","ab","image/png",3,{"source":"user","fileName":"a"}])",
       "error: invalid type: sequence, expected struct ExportVisualAssetAssociation"},
  });
}

TEST(ExportNode, ReadsAndWritesTheNodeForm) {
  // Null is not treated alike everywhere: it reads as none for clientKey, authoredDetail,
  // authoredDetailOmitted and artifact, but is an error for icon and for the list
  // authoredDetailAssets. Inside a raw member it is data and stays, as in `[3,{"k":null}]`.
  // Sorting raw members reorders keys at every depth but not array elements, and `1.0` keeps its
  // fraction while `\/` becomes `/`. An unlisted omission reason such as `secret` still reads, as
  // `unknown`, whereas an unlisted state is refused. With both id and icon absent, the error names
  // id, the earlier one in written order.
  expect_cases<ExportNode>({
      // Six keys when nothing optional is there.
      {node, "ok"},
      {R"({"state":"accepted","detail":"D","title":"T","icon":"star","kind":"note","id":"node:1","extra":[1]})",
       "ok: " + node},
      // Nulls read as none and are not written back; an empty list is left out.
      {R"({"id":"node:1","clientKey":null,"kind":"note","icon":"star","title":"T","detail":"D","authoredDetail":null,"authoredDetailOmitted":null,"authoredDetailAssets":[],"artifact":null,"state":"accepted"})",
       "ok: " + node},
      // Raw members come back compact with every object's keys in byte order.
      {R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","authoredDetail":{"z":{"b":1,"a":[{"y":2,"x":1.0}]},"a":"\/é"},"state":"accepted","artifact":[3,{"k":null}]})",
       R"(ok: {"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","authoredDetail":{"a":"/é","z":{"a":[{"x":1.0,"y":2}],"b":1}},"artifact":[3,{"k":null}],"state":"accepted"})"},
      {R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","authoredDetailOmitted":"secret","state":"accepted"})",
       R"(ok: {"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","authoredDetailOmitted":"unknown","state":"accepted"})"},
      {R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","authoredDetailOmitted":"private-path","authoredDetailAssets":[)" +
           asset + R"(],"state":"accepted"})",
       "ok"},
      // An image reference is written back as an object in its own order.
      {R"({"id":"node:1","kind":"note","icon":{"mediaType":"image/png","digestSha256":"ab","assetId":"asset:1","kind":"image"},"title":"T","detail":"D","state":"accepted"})",
       R"(ok: {"id":"node:1","kind":"note","icon":)" + image_icon + R"(,"title":"T","detail":"D","state":"accepted"})"},
      // Another object is kept as its sorted text and written as a string.
      {R"({"id":"node:1","kind":"note","icon":{"shape":"x","kind":"image"},"title":"T","detail":"D","state":"accepted"})",
       R"(ok: {"id":"node:1","kind":"note","icon":"{\"kind\":\"image\",\"shape\":\"x\"}","title":"T","detail":"D","state":"accepted"})"},
      {R"({"id":"node:1","kind":"note","icon":null,"title":"T","detail":"D","state":"accepted"})",
       "error: icon: icon must be a symbol string or typed image reference"},
      {R"({"id":"node:1","kind":"note","icon":7,"title":"T","detail":"D","state":"accepted"})",
       "error: icon: icon must be a symbol string or typed image reference"},
      {R"({"kind":"note","title":"T","detail":"D","state":"accepted"})", "error: missing field `id`"},
      {R"({"id":"node:1","kind":"note","title":"T","detail":"D","state":"accepted"})", "error: missing field `icon`"},
      {R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","authoredDetailAssets":null,"state":"accepted"})",
       "error: authoredDetailAssets: invalid type: null, expected a sequence"},
      {R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","state":"draft"})",
       "error: state: unknown variant `draft`, expected `accepted`"},
      {R"({"id":"node:1","id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","state":"accepted"})",
       "error: duplicate field `id`"},
  });
}

TEST(ExportEdge, HoldsExactlyTwoEndpointsInTheirOrder) {
  // Too few and too many endpoints fail in different ways: with one, the list ends early and the
  // error gives the length 1; with three, the reader has its two and meets something other than
  // the closing bracket, hence `trailing characters`. A bad element is named by its index from 0,
  // so the second endpoint is `endpoints[1]`.
  expect_cases<ExportEdge>({
      {R"({"id":"edge:1","endpoints":["node:1","node:2"],"state":"accepted"})", "ok"},
      {R"({"id":"edge:1","endpoints":["node:1"],"state":"accepted"})",
       "error: endpoints: invalid length 1, expected an array of length 2"},
      {R"({"id":"edge:1","endpoints":["node:1","node:2","node:3"],"state":"accepted"})",
       "error: endpoints: trailing characters"},
      {R"({"id":"edge:1","endpoints":["node:1",2],"state":"accepted"})",
       "error: endpoints[1]: invalid type: integer `2`, expected a string"},
      {R"({"id":"edge:1","endpoints":["node:1","node:2"],"state":"stopped"})",
       "error: state: unknown variant `stopped`, expected `accepted`"},
  });
  const ExportEdge forward{.id = "edge:1", .endpoints = {"node:1", "node:2"}};
  // The same id and the same two nodes, only swapped: equality compares endpoints by position, so
  // code that wants an undirected match can't rely on it.
  const ExportEdge backward{.id = "edge:1", .endpoints = {"node:2", "node:1"}};
  EXPECT_NE(forward, backward);
  // Neither edge sets a state, so the `accepted` shown here is the member's default. The endpoints
  // appear as compact JSON, without a space after the comma, while the fields around them are
  // spaced.
  EXPECT_EQ(json::debug_text(forward),
            R"(ExportEdge { id: "edge:1", endpoints: ["node:1","node:2"], state: "accepted" })");
}

TEST(ExportLayer, ReadsAndWritesLayersAndLayouts) {
  // Empty nodes and edges are written out, unlike the empty ends and waypoints of an edge route,
  // which are left out.
  const std::string bare = R"({"id":"layer:1","nodes":[],"edges":[],"state":"accepted"})";
  // Coordinates are floating point, so `0` and `1` come back as `0.0` and `1.0`, while `0.25` and
  // `1e-7` are unchanged; version is an unsigned 32-bit integer and stays `1`. Its errors separate
  // range from type: `-1` and 4294967296, one above the largest value 4294967295, are invalid
  // values, but `1.5` is an invalid type. A null layout reads as none, yet a null edgeRoutes
  // inside a layout is refused. For a missing member the path stops at the object that lacks it:
  // `layout.edgeRoutes[0].waypoints[0]`, with `y` named in the message.
  expect_cases<ExportLayer>({
      {bare, "ok"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":null,"state":"accepted","unknown":{"a":1}})", "ok: " + bare},
      {R"({"defaultNodeId":"node:1","id":"layer:1","clientKey":"k","nodes":["node:1"],"edges":["edge:1"],"layout":{"version":1,"placements":[{"nodeId":"node:1","x":0,"y":1}],"edgeShape":"arc-circle","edgeRoutes":[{"edgeId":"edge:1","shape":"elbow","ends":[{"nodeId":"node:1","side":"top"},{"nodeId":"node:2"}],"waypoints":[{"x":0.25,"y":1e-7}]}]},"renderer":"artifact","state":"accepted"})",
       R"(ok: {"defaultNodeId":"node:1","id":"layer:1","clientKey":"k","nodes":["node:1"],"edges":["edge:1"],"layout":{"version":1,"placements":[{"nodeId":"node:1","x":0.0,"y":1.0}],"edgeShape":"arc-circle","edgeRoutes":[{"edgeId":"edge:1","shape":"elbow","ends":[{"nodeId":"node:1","side":"top"},{"nodeId":"node:2"}],"waypoints":[{"x":0.25,"y":1e-7}]}]},"renderer":"artifact","state":"accepted"})"},
      // A route with nothing but its edge, absent lists read as empty.
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":2,"placements":[],"edgeRoutes":[{"edgeId":"edge:1","ends":[],"waypoints":[]}]},"state":"accepted"})",
       R"(ok: {"id":"layer:1","nodes":[],"edges":[],"layout":{"version":2,"placements":[],"edgeRoutes":[{"edgeId":"edge:1"}]},"state":"accepted"})"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":1,"placements":[],"edgeRoutes":null},"state":"accepted"})",
       "error: layout.edgeRoutes: invalid type: null, expected a sequence"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":-1,"placements":[]},"state":"accepted"})",
       "error: layout.version: invalid value: integer `-1`, expected u32"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":1.5,"placements":[]},"state":"accepted"})",
       "error: layout.version: invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":4294967296,"placements":[]},"state":"accepted"})",
       "error: layout.version: invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":1,"placements":[{"nodeId":"n","x":"0","y":0}]},"state":"accepted"})",
       "error: layout.placements[0].x: invalid type: string \"0\", expected f64"},
      {R"({"id":"layer:1","nodes":null,"edges":[],"state":"accepted"})",
       "error: nodes: invalid type: null, expected a sequence"},
      {R"({"id":"layer:1","id":"layer:2","nodes":[],"edges":[],"state":"accepted"})", "error: duplicate field `id`"},
      {R"({"nodes":[],"edges":[]})", "error: missing field `id`"},
      {R"({"id":"layer:1","nodes":[],"edges":[],"layout":{"version":1,"placements":[],"edgeRoutes":[{"edgeId":"e","waypoints":[{"x":1}]}]},"state":"accepted"})",
       "error: layout.edgeRoutes[0].waypoints[0]: missing field `y`"},
  });
}

TEST(ExportResolvedLayer, WritesAllFourKeysAndDropsUnknownOnes) {
  const std::string layer = R"({"id":"layer:1","nodes":["node:1"],"edges":[],"state":"accepted"})";
  // The inner layer lists its nodes by id, while the outer list holds the full node records.
  const std::string resolved = R"({"layer":)" + layer + R"(,"nodes":[)" + node + R"(],"edges":[],"actions":[]})";
  // Lists are required here even when empty: leaving out actions is an error, and an object in
  // place of a list is reported as a map.
  expect_cases<ExportResolvedLayer>({
      {resolved, "ok"},
      {R"({"actions":[],"x":null,"edges":[],"nodes":[)" + node + R"(],"layer":)" + layer + "}", "ok: " + resolved},
      {R"({"layer":)" + layer + R"(,"nodes":{},"edges":[],"actions":[]})",
       "error: nodes: invalid type: map, expected a sequence"},
      {R"({"layer":)" + layer + R"(,"nodes":[],"edges":[]})", "error: missing field `actions`"},
  });
  const std::string action =
      R"({"id":"action:0","sourceNodeId":"node:0","kind":"navigate","relation":"expand","label":"Open","variant":"chip","targetLayerId":"layer:1","state":"accepted"})";
  // A view nests a whole resolved layer, so this text also runs that reader and writer one level
  // down.
  const std::string view = R"({"interactionNodeId":"node:0","rootAction":)" + action +
                           R"(,"rootLayerId":"layer:1","layers":[)" + resolved + "]}";
  // The view with rootLayerId `layer:1` and an empty layers list reads and is written back, so
  // reading does not look up the root layer among the layers. A second rootAction is refused even
  // though it equals the first. Where interactionNodeId and rootLayerId are both absent, the error
  // names interactionNodeId, which comes first in written order.
  expect_cases<ExportAcceptedView>({
      {view, "ok"},
      {R"({"interactionNodeId":"node:0","rootAction":)" + action + R"(,"rootLayerId":"layer:1","layers":[]})", "ok"},
      {R"({"interactionNodeId":"node:0","rootAction":)" + action + R"(,"rootLayerId":"layer:1"})",
       "error: missing field `layers`"},
      {R"({"rootAction":)" + action + R"(,"layers":[]})", "error: missing field `interactionNodeId`"},
      {R"({"interactionNodeId":"node:0","rootAction":)" + action + R"(,"rootAction":)" + action +
           R"(,"rootLayerId":"layer:1","layers":[]})",
       "error: duplicate field `rootAction`"},
      {R"({"interactionNodeId":"node:0","rootAction":null,"rootLayerId":"layer:1","layers":[]})",
       "error: rootAction: invalid type: null, expected struct ExportAction"},
  });
  // The in-memory value keeps its keys sorted.
  const auto read = json::read_text<ExportResolvedLayer>(resolved);
  ASSERT_TRUE(read);
  // Writing the record itself starts with `layer`, but the value built from it is ordered by key:
  // actions, edges, layer, nodes. The first 24 characters are exactly `{"actions":[],"edges":[]`,
  // enough to tell the two orders apart without repeating the nested records.
  EXPECT_EQ(json::write_value(json::to_value(*read)).substr(0, 24), R"({"actions":[],"edges":[])");
}

TEST(ExportInteractionContext, ReadsContextsWithTheirTargetAndSource) {
  // The smallest target, in written order; an iconAsset, when there is one, goes between icon and
  // title.
  const std::string target =
      R"({"id":"node:1","kind":"note","icon":"star","title":"T","detail":"D","state":"accepted"})";
  const std::string source = R"({"interactionNodeId":"node:0","layerId":"layer:1"})";
  // Absent annotations read as an empty list and are written as `[]`, unlike a node's
  // authoredDetailAssets, which disappears when empty. That is why the case lacking both source
  // and annotations complains only of source. Null works for the optional iconAsset and
  // ownerTurnId, which are then left out, but not for annotations. A fault inside a nested record
  // carries its path: an absent detail is reported at `target`, an icon of the wrong type at
  // `target.icon`, with the same message as for a node's icon.
  expect_cases<ExportInteractionContext>({
      {R"({"id":"action:c1","target":)" + target + R"(,"source":)" + source + R"(,"annotations":[]})", "ok"},
      {R"({"source":)" + source + R"(,"target":)" + target + R"(,"id":"action:c1","x":1})",
       R"(ok: {"id":"action:c1","target":)" + target + R"(,"source":)" + source + R"(,"annotations":[]})"},
      {R"({"id":"action:c1","target":{"id":"node:1","kind":"note","icon":)" + image_icon + R"(,"iconAsset":)" + asset +
           R"(,"title":"T","detail":"D","state":"accepted"},"source":{"layerId":"layer:1","ownerTurnId":"turn:1","interactionNodeId":"node:0"},"annotations":["a","b"]})",
       R"(ok: {"id":"action:c1","target":{"id":"node:1","kind":"note","icon":)" + image_icon + R"(,"iconAsset":)" +
           asset +
           R"(,"title":"T","detail":"D","state":"accepted"},"source":{"ownerTurnId":"turn:1","interactionNodeId":"node:0","layerId":"layer:1"},"annotations":["a","b"]})"},
      {R"({"id":"action:c1","target":{"id":"node:1","kind":"note","icon":"star","iconAsset":null,"title":"T","detail":"D","state":"accepted"},"source":{"ownerTurnId":null,"interactionNodeId":"node:0","layerId":"layer:1"}})",
       R"(ok: {"id":"action:c1","target":)" + target + R"(,"source":)" + source + R"(,"annotations":[]})"},
      {R"({"id":"action:c1","target":)" + target + R"(,"source":)" + source + R"(,"annotations":null})",
       "error: annotations: invalid type: null, expected a sequence"},
      {R"({"id":"action:c1","target":)" + target + "}", "error: missing field `source`"},
      {R"({"id":"action:c1","target":{"id":"node:1","kind":"note","icon":"star","title":"T","state":"accepted"},"source":)" +
           source + "}",
       "error: target: missing field `detail`"},
      {R"({"id":"action:c1","target":)" + target + R"(,"source":{"interactionNodeId":"node:0"}})",
       "error: source: missing field `layerId`"},
      {R"({"id":"action:c1","target":{"id":"node:1","kind":"note","icon":[],"title":"T","detail":"D","state":"accepted"},"source":)" +
           source + "}",
       "error: target.icon: icon must be a symbol string or typed image reference"},
  });
}

}  // namespace graph_records_test
