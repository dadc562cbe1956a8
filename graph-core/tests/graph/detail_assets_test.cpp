// The control read of an accepted node's stored image assets on a real
// store file: only accepted nodes, one snapshot with the presentation
// revision, and bytes served only while they match their digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/detail_assets.h"
#include "graph/interaction_handle.h"
#include "graph/model/authored_detail.h"
#include "graph/writer/nodes.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace graph_detail_assets_test {

using testing::describe;
using Json = nlohmann::json;

// Derives the digest and the length from the content itself, so a fresh asset is consistent by
// construction. For "photo bytes" the length is 11, the number the metadata tests expect.
PreparedDetailAsset prepared(std::string id, std::string_view content) {
  return PreparedDetailAsset{.asset_id = std::move(id),
                             .digest_sha256 = text::sha256_hex(content),
                             .media_type = "image/png",
                             .byte_length = content.size(),
                             .provenance_source = "user",
                             .provenance_file_name = "picture.png",
                             .content = std::vector<std::uint8_t>(content.begin(), content.end())};
}

// Builds the smallest package that puts an asset on show: the mount m names the asset, the
// component c and the host, and the component's HTML carries the matching data-pv-mount attribute.
Json package(const PreparedDetailAsset& asset) {
  Json out{{"version", 1},
           {"assets", Json::array({Json{{"id", asset.asset_id},
                                        {"digestSha256", asset.digest_sha256},
                                        {"mediaType", asset.media_type},
                                        {"representation", "image"}}})},
           {"components",
            Json::array({Json{{"id", "c"}, {"order", 0}, {"html", "<b data-pv-mount=\"m\"></b>"}, {"css", ""}}})},
           {"mounts",
            Json::array({Json{
                {"id", "m"}, {"kind", "asset"}, {"componentId", "c"}, {"host", "h"}, {"assetId", asset.asset_id}}})}};
  // Computed last, over the finished package and before the field itself exists. A change to the
  // package after this line would leave the sum out of date.
  out["integritySha256"] = authored_detail_integrity(out);
  return out;
}

// Submits one node with two stored images, a photo mounted in its detail and a logo used as its
// icon. The read helpers return one string for success and failure alike, so each test compares
// plain text.
class AcceptedDetailAssets : public testing::WriterFixture {
 protected:
  void SetUp() override {
    open(std::make_shared<NoSearchIndex>());
    const GraphWriter writer = agent(interaction(5));
    NodeDraft draft = node_draft("pictured");
    // The icon refers to the logo by id and digest rather than carrying its bytes. Those travel
    // separately, as the asset passed in the submission below.
    draft.icon = Json{{"kind", "image"},
                      {"assetId", "logo"},
                      {"digestSha256", logo.digest_sha256},
                      {"mediaType", logo.media_type}}
                     .dump();
    // The photo goes in twice, as the package that refers to it and as the bytes to store. The
    // submitted node is still a draft, so the tests change its state themselves.
    auto node =
        run(writer::submit_node_with_artifact(writer, std::move(draft), AuthoredDetailChange::replace(package(photo)),
                                              std::vector{photo}, logo, std::nullopt));
    ASSERT_TRUE(node) << node.error().display();
    node_ = node->id;
  }

  // A missing revision means the caller does not tie the read to one. An error comes back as its
  // description in place of the fields.
  std::string metadata(std::string asset, std::optional<std::uint64_t> revision = std::nullopt) {
    auto read = run(accepted_detail_asset_metadata_at_revision(db(), node_, std::move(asset), revision));
    if (!read) return describe(read.error());
    return fmt::format("{} {} {} {} {} {}", read->asset_id, read->digest_sha256, read->media_type, read->byte_length,
                       read->provenance_source, read->provenance_file_name);
  }

  std::string content(std::string asset, std::optional<std::uint64_t> revision = std::nullopt) {
    auto read = run(accepted_detail_asset_at_revision(db(), node_, std::move(asset), revision));
    if (!read) return describe(read.error());
    return read->metadata.asset_id + " " + std::string(read->content.begin(), read->content.end());
  }

  // Both assets are built with the fixture object, before SetUp runs, and SetUp needs their
  // digests.
  const PreparedDetailAsset photo = prepared("photo", "photo bytes");
  const PreparedDetailAsset logo = prepared("logo", "logo bytes");
  NodeId node_;
};

TEST_F(AcceptedDetailAssets, ADraftsAssetsAreNotServedUntilAccepted) {
  // A draft's asset gets the same answer as an unknown id, so the reply does not reveal that the
  // asset is stored.
  EXPECT_EQ(content("photo"), "not found: accepted visual asset");
  EXPECT_EQ(metadata("photo"), "not found: accepted visual asset");

  // Sets the state directly, without the writer, and so adds no presentation revision row. That is
  // why the next test can start at revision 0.
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", node_.value()));
  EXPECT_EQ(content("photo"), "photo photo bytes");
  EXPECT_EQ(content("logo"), "logo logo bytes");  // an image icon like a detail asset
  EXPECT_EQ(metadata("photo"), fmt::format("photo {} image/png 11 user picture.png", photo.digest_sha256));
  EXPECT_EQ(content("unknown"), "not found: accepted visual asset");
}

TEST_F(AcceptedDetailAssets, TheReadIsTiedToThePresentationRevision) {
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", node_.value()));
  const std::string changed =
      "asset_snapshot_changed @expectedRevision: Accepted node presentation changed during snapshot capture.";
  // With no row for the node, its presentation revision counts as 0, so expecting 0 matches and
  // expecting 1 is refused.
  EXPECT_EQ(content("photo", 0), "photo photo bytes");
  EXPECT_EQ(content("photo", 1), changed);
  // Checked before the asset is looked for.
  EXPECT_EQ(metadata("unknown", 1), changed);
  // Once a row says 1 the answers swap: 1 is accepted and 0 is now the outdated expectation.
  sql(fmt::format("INSERT INTO node_presentation_revisions(node_id,revision) VALUES ({},1)", node_.value()));
  EXPECT_EQ(metadata("photo", 1).substr(0, 5), "photo");
  EXPECT_EQ(content("photo", 0), changed);
}

TEST_F(AcceptedDetailAssets, AlteredBytesAreServedAsAbsentButTheirMetadataIsNot) {
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", node_.value()));
  // One way to make the bytes and their record disagree, with the statement that reverses it and
  // the metadata expected in between.
  struct Alteration {
    std::string name;
    std::string change;
    std::string undo;
    std::string metadata;
  };
  const std::string stored = fmt::format("photo {} image/png 11 user picture.png", photo.digest_sha256);
  // The first change keeps all 11 bytes in length, so just the digest can expose it. Its filter on
  // length picks the photo, since the logo has 10 bytes. The second leaves the bytes alone and has
  // the asset row claim 12, which the metadata read repeats because it does not compare the row
  // with the content.
  const std::vector<Alteration> alterations = {
      {"other bytes of the same length",
       "UPDATE authored_detail_asset_contents SET content=CAST('PHOTO BYTES' AS BLOB) WHERE byte_length=11",
       "UPDATE authored_detail_asset_contents SET content=CAST('photo bytes' AS BLOB) WHERE byte_length=11", stored},
      {"an asset row claiming another length",
       "UPDATE authored_detail_assets SET byte_length=12 WHERE asset_id='photo'",
       "UPDATE authored_detail_assets SET byte_length=11 WHERE asset_id='photo'",
       fmt::format("photo {} image/png 12 user picture.png", photo.digest_sha256)},
  };
  for (const auto& a : alterations) {
    SCOPED_TRACE(a.name);
    sql(a.change);
    EXPECT_EQ(content("photo"), "not found: accepted visual asset content integrity");
    EXPECT_EQ(metadata("photo"), a.metadata);
    // Puts the row back before the next round, and the read after it shows that the refusal
    // depended on the stored data and left nothing behind.
    sql(a.undo);
    EXPECT_EQ(content("photo"), "photo photo bytes");
  }
}

}  // namespace graph_detail_assets_test
}  // namespace vostrek::graph
