// Draft snapshots gathered from a store file through an agent's writer:
// what they hold, in which order, when there is none, and every way the
// references of a node can spoil one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/writer/edges.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "fixtures/in_process_state.h"
#include "fixtures/store_file.h"
#include "graph_server/visual_assets/draft_snapshot.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/digest.h"
#include "testing/detail_package.h"

namespace vostrek::graph_server {
namespace visual_assets_draft_snapshot_test {

using vostrek::testing::image_icon_text;
using vostrek::testing::package;
using vostrek::testing::prepared;

// Writes nodes, edges and layers through an agent's writer and reads them back as snapshots
// through that same writer, all in-process. The tests compare records, images, order, exact text
// and fingerprint, then damage the stored rows with SQL to see the snapshot refused. The writer
// exists only once SetUp() has run, and node() here hides the base fixture's function of that
// name, which the tests call by its qualified name for nodes without detail.
class DraftSnapshots : public testing::InProcessState {
 protected:
  void SetUp() override {
    InProcessState::SetUp();
    me_.emplace(mint(interaction(5), "agent"));
  }

  // Dereferences an optional, so it is valid only after SetUp().
  const graph::GraphWriter& writer() const { return *me_; }

  // A draft node whose detail shows `assets` and whose icon is `icon`
  // (pinned when it is an image).
  graph::NodeId node(std::string key, const std::vector<graph::PreparedDetailAsset>& assets,
                     std::optional<graph::PreparedDetailAsset> icon = std::nullopt) {
    // The key doubles as title and detail. Submitting a key again rewrites that node, which the
    // layer test uses to change a picture in place.
    graph::NodeDraft draft{.client_key = key, .kind = "concept", .icon = "box", .title = key, .detail = key};
    // Has to come before the submission below, which moves the icon away.
    if (icon) draft.icon = image_icon_text(*icon);
    auto stored = run(graph::writer::submit_node_with_artifact(writer(), std::move(draft),
                                                               graph::AuthoredDetailChange::replace(package(assets)),
                                                               assets, std::move(icon), std::nullopt));
    // Throws because a helper that returns a value cannot use the fatal assertions; gtest reports
    // the exception as a failure of the test.
    if (!stored) throw std::runtime_error(stored.error().display());
    return stored->id;
  }

  // Three outcomes: an error when the target or a reference cannot be read, an empty optional when
  // a node has nothing authored to show, and otherwise the snapshot.
  std::expected<std::optional<DraftSnapshot>, SnapshotError> snapshot(PreviewTarget target) {
    return run(draft_snapshot(target, writer()));
  }

  std::optional<graph::GraphWriter> me_;
};

std::string base64(const graph::PreparedDetailAsset& asset) { return text::base64_encode(asset.content); }

// Three references go in, b and a from the detail and a again from the icon, and two assets come
// out, a before b. The order is therefore not that of the package, and equal references are
// merged.
TEST_F(DraftSnapshots, ANodeTargetCarriesItsRecordAndEachReferencedImageOnce) {
  const auto a = prepared("a", "bytes of a");
  const auto b = prepared("b", "bytes of b", "image/jpeg");
  // Listed "b" before "a", and "a" again as the icon with the same identity.
  const auto id = node("n", {b, a}, a);

  auto taken = snapshot(PreviewTarget::node(id));
  ASSERT_TRUE(taken) << taken.error().reason;
  ASSERT_TRUE(taken->has_value());
  // Refers into the result above, which must stay alive as long as it is used.
  const DraftSnapshot& shot = **taken;
  ASSERT_EQ(shot.nodes.size(), 1u);
  EXPECT_EQ(shot.nodes[0].id, id);
  EXPECT_EQ(shot.layer, std::nullopt);
  EXPECT_TRUE(shot.edges.empty());
  EXPECT_EQ(shot.assets, (std::vector<SnapshotAsset>{
                             {id, "a", a.digest_sha256, "image/png", base64(a)},
                             {id, "b", b.digest_sha256, "image/jpeg", base64(b)},
                         }));

  // Declared order, the layer written as null, the records by their own writers.
  const std::string text = snapshot_text(shot);
  // Compared as exact text, because the fingerprint is a hash of these very bytes: another member
  // order would change it with no change in content.
  EXPECT_EQ(text, fmt::format(R"({{"version":1,"target":{{"kind":"node","nodeId":{}}},"layer":null,"nodes":[{}],)"
                              R"("edges":[],"assets":[{},{}]}})",
                              id.value(), json::write_text(shot.nodes[0]), json::write_text(shot.assets[0]),
                              json::write_text(shot.assets[1])));
  EXPECT_EQ(json::write_text(shot.assets[0]),
            fmt::format(R"({{"nodeId":{},"id":"a","digestSha256":"{}","mediaType":"image/png","contentBase64":"{}"}})",
                        id.value(), a.digest_sha256, base64(a)));
  EXPECT_EQ(fingerprint(shot), "sha256:" + text::sha256_hex(text));
}

// Only the middle node has detail. Its neighbours add no images, yet they do not keep the layer
// from having a snapshot, unlike a plain node that is itself the target.
TEST_F(DraftSnapshots, ALayerTargetListsItsNodesInLayerOrderWithOnlyTheirOwnImages) {
  const auto picture = prepared("picture", "picture bytes");
  const auto first = InProcessState::node(writer(), "first");
  const auto second = node("second", {picture});
  const auto third = InProcessState::node(writer(), "third");
  std::vector<graph::EdgeId> edges;
  // Key "12" joins the first and second node, "23" the second and third.
  for (const auto& [key, ends] :
       {std::pair{"12", std::array{first, second}}, std::pair{"23", std::array{second, third}}}) {
    auto edge = run(graph::writer::create_edge(writer(), {.client_key = key, .endpoints = ends}));
    ASSERT_TRUE(edge) << edge.error().display();
    edges.push_back(edge->id);
  }
  graph::LayerDraft draft{
      .default_node_id = std::nullopt,
      .client_key = "row",
      .nodes = {first, second, third},
      .edges = edges,
      .layout = graph::LayerLayout{.version = 1, .placements = {}, .edge_shape = "straight", .edge_routes = {}},
      .size_justification = std::nullopt,
      .renderer = std::nullopt};
  // Places the three nodes at x = 0, 0.5 and 1, all at y = 0.5. The layout was given in the draft
  // above, so the optional can be dereferenced.
  for (std::size_t i = 0; i < draft.nodes.size(); ++i) {
    draft.layout->placements.push_back({.node_id = draft.nodes[i], .x = 0.5 * static_cast<double>(i), .y = 0.5});
  }
  auto layer = run(graph::writer::submit_layer_with_renderer(writer(), std::nullopt, draft));
  ASSERT_TRUE(layer) << layer.error().display();

  auto taken = snapshot(PreviewTarget::layer(layer->id));
  ASSERT_TRUE(taken) << taken.error().reason;
  ASSERT_TRUE(taken->has_value());
  const DraftSnapshot& shot = **taken;
  ASSERT_TRUE(shot.layer.has_value());
  EXPECT_EQ(shot.layer->id, layer->id);
  std::vector<graph::NodeId> nodes;
  for (const auto& n : shot.nodes) nodes.push_back(n.id);
  EXPECT_EQ(nodes, (std::vector{first, second, third}));
  EXPECT_EQ(shot.edges.size(), 2u);
  EXPECT_EQ(shot.assets,
            (std::vector<SnapshotAsset>{{second, "picture", picture.digest_sha256, "image/png", base64(picture)}}));
  // Checks only the beginning, down to the layer's id, which must be the same as the one in the
  // target.
  EXPECT_TRUE(snapshot_text(shot).starts_with(
      fmt::format(R"({{"version":1,"target":{{"kind":"layer","layerId":{}}},"layer":{{"id":{},)", layer->id.value(),
                  layer->id.value())));

  // The fingerprint follows every change of what the renderer would see.
  const auto before = fingerprint(shot);
  // Taking the snapshot again without a change gives the same fingerprint, so the difference found
  // below is due to the new picture.
  EXPECT_EQ(fingerprint(**snapshot(PreviewTarget::layer(layer->id))), before);
  const auto repainted = prepared("picture", "other picture bytes");
  // Same node key and same asset id with other bytes. The layer is not submitted again, so its
  // fingerprint moves only because the snapshot reads the node's current images.
  node("second", {repainted});
  EXPECT_NE(fingerprint(**snapshot(PreviewTarget::layer(layer->id))), before);
}

// Tells the two negative answers apart: a plain node gives a value that is empty, while an
// unreadable target gives an error.
TEST_F(DraftSnapshots, NoSnapshotForANodeWithoutAuthoredDetailAndNoneAtAllForUnreadableTargets) {
  const auto plain = InProcessState::node(writer(), "plain");
  auto none = snapshot(PreviewTarget::node(plain));
  ASSERT_TRUE(none) << none.error().reason;
  EXPECT_EQ(*none, std::nullopt);

  // A package without assets and a symbol icon: a snapshot with no assets.
  const auto bare = node("bare", {});
  auto empty = snapshot(PreviewTarget::node(bare));
  // The outer check is for an error and the inner one for an empty result; an authored package
  // counts as something to show even when it lists no assets.
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->assets.empty());

  const auto theirs = mint(interaction(6), "theirs");
  const auto their_node = InProcessState::node(theirs, "theirs");
  // The node exists, but it belongs to another interaction than the writer's, and that is an error
  // and not an empty result.
  EXPECT_FALSE(snapshot(PreviewTarget::node(their_node)));
  EXPECT_FALSE(snapshot(PreviewTarget::layer(graph::LayerId::unchecked(404))));
}

TEST_F(DraftSnapshots, AnySpoiledReferenceFailsTheWholeSnapshot) {
  const auto a = prepared("a", "bytes of a");
  // Never stored; it only lends a well-formed digest that belongs to different bytes.
  const auto other = prepared("z", "bytes of z");
  struct Case {
    std::string name;
    // SQL run on the node `{0}` after it was written with "a" in its detail
    // and as its icon.
    std::string change;
  };
  // Passes through fmt twice. The first pass fills in digest and media type, turns four braces
  // into two and {{0}} into {0}; the second puts in the node id and leaves single braces for the
  // JSON.
  const std::string icon_of =
      R"(UPDATE nodes SET icon='{{{{"kind":"image","assetId":"a","digestSha256":"{}","mediaType":"{}"}}}}' WHERE id={{0}})";
  // The icon rows leave the detail alone, so the two references to "a" disagree. The row on the
  // claimed media type sets the icon to a symbol, leaving the detail as the only claim. The last
  // statement has no WHERE and alters every stored content, so a row added after it would start
  // from a changed table.
  const std::vector<Case> cases = {
      {"a detail asset without a media type",
       R"(UPDATE nodes SET authored_detail=json_remove(authored_detail,'$.assets[0].mediaType') WHERE id={0})"},
      {"a detail asset whose digest is a number",
       R"(UPDATE nodes SET authored_detail=json_set(authored_detail,'$.assets[0].digestSha256',7) WHERE id={0})"},
      {"a detail asset that is no object",
       R"(UPDATE nodes SET authored_detail=json_set(authored_detail,'$.assets[0]','a') WHERE id={0})"},
      {"the icon naming another media type", fmt::format(fmt::runtime(icon_of), a.digest_sha256, "image/jpeg")},
      {"the icon naming other bytes", fmt::format(fmt::runtime(icon_of), other.digest_sha256, "image/png")},
      {"an asset not stored for the node",
       "DELETE FROM authored_detail_assets WHERE node_id={0}; "
       "DELETE FROM graph_icon_assets WHERE node_id={0}"},
      {"stored with another media type than claimed",
       R"(UPDATE nodes SET authored_detail=json_set(authored_detail,'$.assets[0].mediaType','image/jpeg'), icon='box' WHERE id={0})"},
      {"bytes that no longer match their digest",
       "UPDATE authored_detail_asset_contents SET content=CAST('bytes of A' AS BLOB)"},
  };
  // Numbers the nodes n0, n1 and so on, giving each case an undamaged node of its own.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = node(fmt::format("n{}", round++), {a}, a);
    // Shows that the node was sound beforehand; without this, the failure below could have another
    // cause than the change.
    ASSERT_TRUE(snapshot(PreviewTarget::node(id)));
    // Writes to the store directly, since these states are made by editing rows after a normal
    // submission. The text is chosen at run time, hence fmt::runtime.
    testing::write_sql(database(), fmt::format(fmt::runtime(c.change), id.value()));
    const auto spoiled = snapshot(PreviewTarget::node(id));
    // An empty optional would still count as a value here, so this demands an error and not merely
    // the lack of a snapshot.
    EXPECT_FALSE(spoiled.has_value());
  }
}

}  // namespace visual_assets_draft_snapshot_test
}  // namespace vostrek::graph_server
