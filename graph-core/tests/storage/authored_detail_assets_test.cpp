/*
 * Checks how asset bytes are kept once per digest and shared by the rows that use them, which are
 * a node's detail assets and its image icons. Bytes enter through materialize_content, replace,
 * pin_icon or an import's staged rows, and have to match their stated digest and length. One asset
 * id on one node must stand for the same bytes in both tables. The tests therefore watch the row
 * counts of the contents table as closely as the returned errors, since contents appear and
 * disappear with the rows that refer to them.
 */
#include "graph/storage/sqlite/authored_detail_assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "graph/model/node.h"
#include "graph/storage/sqlite/store.h"
#include "fixtures/store_tables.h"
#include "support/json/record.h"
#include "support/sqlite/connection.h"
#include "support/text/digest.h"

namespace storage_authored_detail_assets_test {

using vostrek::graph::GraphError;
using vostrek::graph::GraphResult;
using vostrek::graph::NodeId;
using vostrek::graph::PreparedDetailAsset;
using vostrek::graph::storage::AssetIdentity;
using vostrek::graph::storage::AssetTable;
using vostrek::graph::storage::ImportedDetailAsset;
using vostrek::graph::storage::SqliteGraphStore;
using vostrek::graph::storage::StagedAssetContent;
namespace sqlite = vostrek::sqlite;

using vostrek::graph::storage::testing::StoreTablesTest;

// Copies the characters one by one as raw bytes, without a terminator, so the result has the
// length of the text.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string digest_of(std::string_view text) { return vostrek::text::sha256_hex(text); }

// Digest and length are derived from the content, so an asset built here is consistent. A test
// that needs a bad one changes a single field afterwards.
PreparedDetailAsset prepared(std::string asset_id, std::string_view content, std::string media_type = "image/png") {
  return PreparedDetailAsset{.asset_id = std::move(asset_id),
                             .digest_sha256 = digest_of(content),
                             .media_type = std::move(media_type),
                             .byte_length = content.size(),
                             .provenance_source = "user",
                             .provenance_file_name = "picture.png",
                             .content = bytes(content)};
}

constexpr std::string_view integrity_text = "Prepared visual asset content does not match its pinned digest.";
// Two conflicts share one code and path and differ in this text: here a node's detail and icon
// disagree about an asset id, below an icon disagrees with its own earlier pin.
constexpr std::string_view shared_identity_text =
    "A node's Detail and image icons must pin the same bytes for a shared asset identity.";
constexpr std::string_view repinned_text = "Image icon content conflicts with a previously pinned asset identity.";

// A failed ASSERT leaves just this helper and not the calling test, which goes on with its next
// statement. The null check has to come before the three comparisons, because get_if gives null
// for any other kind of error.
void expect_validation(const GraphResult<void>& result, std::string_view code, std::string_view path,
                       std::string_view message) {
  ASSERT_FALSE(result) << "succeeded, expected " << code;
  const auto* validation = result.error().get_if<GraphError::Validation>();
  ASSERT_NE(validation, nullptr) << result.error().display();
  EXPECT_EQ(validation->code, code);
  EXPECT_EQ(validation->path, path);
  EXPECT_EQ(validation->message, message);
}

class StoreDetailAssetsTest : public StoreTablesTest {
 protected:
  // The ids are fixed so that tests can name them directly: node 2 is accepted, node 3 is a draft,
  // and both belong to interaction 1. The import row gives staged contents an import to belong to.
  void SetUp() override {
    StoreTablesTest::SetUp();
    sql(R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
 (1,NULL,10,'user-interaction','user','A','A','accepted',NULL,NULL),
 (2,NULL,10,'concept','circle','accepted','d','accepted',1,'n2'),
 (3,NULL,10,'concept','circle','draft','d','draft',1,'n3');
INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at)
 VALUES ('imp-1','00',NULL,12,'2024-01-01T00:00:00Z');
)sql");
  }

  // Meant for queries that give one integer. COUNT(*) returns a row even for an empty table, so a
  // missing row is treated as a failure and not as 0.
  std::int64_t count(std::string_view query) {
    auto statement = db->query(query);
    EXPECT_TRUE(statement);
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return (*row)->get<std::int64_t>(0).value();
  }

  sqlite::Session& session() { return *db; }
};

struct MaterializeCase {
  const char* name;
  std::string digest;
  std::string media_type;
  std::string content;
  // Kept apart from content so that a case can state a length that does not fit its bytes.
  std::uint64_t byte_length;
  // Empty: success.
  std::string code;
  // Set when the error is expected from the database itself instead of the module's own checks.
  // code stays empty in those cases.
  bool storage = false;
};

// The cases share one database and run in order. The first one stores the row that the repeat and
// the media type conflict depend on, so they cannot be reordered freely.
TEST_F(StoreDetailAssetsTest, MaterializeChecksIntegrityThenHistory) {
  // The hex escape ends at P, which is not a hex digit, so the text is 15 bytes long and the wrong
  // length used below is 16.
  const std::string png = "\x89PNG fake bytes";
  std::string upper = digest_of(png);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits stay as they are, so the result is the same digest in another spelling, and
  // it has to be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each refused case breaks one thing. "other", for example, comes with its correct length of 5,
  // so the digest alone is wrong. The last two agree with their own digest and length, and so get
  // as far as the table's constraints.
  const std::vector<MaterializeCase> cases = {
      {"first store", digest_of(png), "image/png", png, png.size(), ""},
      {"same bytes again", digest_of(png), "image/png", png, png.size(), ""},
      {"length one byte off", digest_of(png), "image/png", png, png.size() + 1,
       "authored_detail_asset_integrity_mismatch"},
      {"uppercase digest", upper, "image/png", png, png.size(), "authored_detail_asset_integrity_mismatch"},
      {"other bytes under the digest", digest_of(png), "image/png", "other", 5,
       "authored_detail_asset_integrity_mismatch"},
      {"same bytes as another media type", digest_of(png), "image/jpeg", png, png.size(),
       "authored_detail_asset_conflict"},
      {"empty content passes integrity, fails the table", digest_of(""), "image/png", "", 0, "", true},
      {"media type outside the three", digest_of("svg?"), "image/gif", "svg?", 4, "", true},
  };
  for (const MaterializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = vostrek::graph::storage::authored_detail_assets::materialize_content(
        session(), c.digest, c.media_type, bytes(c.content), c.byte_length);
    // This has to be tested before the empty code, since storage cases have an empty code too and
    // would otherwise be taken for successes.
    if (c.storage) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), GraphError::Kind::storage) << result.error().display();
    } else if (c.code.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else if (c.code == "authored_detail_asset_conflict") {
      expect_validation(result, c.code, "authoredDetail.assets",
                        "Pinned visual content conflicts with accepted history.");
    } else {
      expect_validation(result, c.code, "authoredDetail.assets", integrity_text);
    }
  }
  // Eight calls leave one row: the first stored it, the second found it already there, and the
  // others were refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_asset_contents"), 1);
}

TEST_F(StoreDetailAssetsTest, ReplaceKeepsDetailAndIconsOnTheSameBytes) {
  const NodeId node = NodeId::unchecked(2);
  // The pin comes first so that a content row exists which belongs to an icon and not to a detail
  // asset. Every later count of contents includes it.
  ASSERT_TRUE(
      vostrek::graph::storage::authored_detail_assets::pin_icon(session(), node, prepared("shared", "icon bytes")));
  const std::vector<PreparedDetailAsset> first = {prepared("a", "alpha"), prepared("b", "beta", "image/jpeg")};
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::replace(session(), node, first));
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_assets WHERE node_id=2"), 2);

  // Other bytes under the icon's asset id: nothing is touched.
  const std::vector<PreparedDetailAsset> conflicting = {prepared("c", "gamma"), prepared("shared", "not the icon")};
  expect_validation(vostrek::graph::storage::authored_detail_assets::replace(session(), node, conflicting),
                    "image_icon_content_conflict", "icon", shared_identity_text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_assets WHERE node_id=2 AND asset_id IN ('a','b')"), 2);
  // Still icon bytes, alpha and beta. A fourth row would mean that gamma was stored before the
  // conflict was noticed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_asset_contents"), 3);

  // The icon's own bytes are fine; the old assets go and so do their contents.
  const std::vector<PreparedDetailAsset> second = {prepared("shared", "icon bytes"),
                                                   prepared("b", "beta", "image/jpeg")};
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::replace(session(), node, second));
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_assets WHERE node_id=2"), 2);
  // alpha has lost its last user and is gone. What remains is beta and icon bytes, the latter
  // counted once although the icon and the detail asset both use it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_asset_contents"), 2);

  // Content still named by the icon survives the removal of every detail asset.
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::replace(session(), node, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM authored_detail_asset_contents"), 1);

  // A bad asset later in the list fails the replacement with its own error.
  const std::vector<PreparedDetailAsset> damaged = {prepared("a", "alpha"), [] {
                                                      auto asset = prepared("z", "zeta");
                                                      asset.byte_length = 3;
                                                      return asset;
                                                    }()};
  expect_validation(vostrek::graph::storage::authored_detail_assets::replace(session(), node, damaged),
                    "authored_detail_asset_integrity_mismatch", "authoredDetail.assets", integrity_text);
}

// Uses the draft node and looks at pins from both sides: against the node's detail assets first,
// then against its own earlier icons.
TEST_F(StoreDetailAssetsTest, IconPinsNeverChangeTheirBytes) {
  const NodeId node = NodeId::unchecked(3);
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::replace(
      session(), node, std::vector{prepared("detail", "detail bytes")}));

  expect_validation(
      vostrek::graph::storage::authored_detail_assets::pin_icon(session(), node, prepared("detail", "other bytes")),
      "image_icon_content_conflict", "icon", shared_identity_text);
  // Sharing an asset id between detail and icon is allowed as long as the bytes are the same.
  EXPECT_TRUE(
      vostrek::graph::storage::authored_detail_assets::pin_icon(session(), node, prepared("detail", "detail bytes")));

  // Pinning the same bytes twice succeeds both times, so a caller may repeat a pin. The pin of v2
  // that follows is refused and does not replace v1.
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::pin_icon(session(), node, prepared("logo", "logo v1")));
  EXPECT_TRUE(vostrek::graph::storage::authored_detail_assets::pin_icon(session(), node, prepared("logo", "logo v1")));
  expect_validation(
      vostrek::graph::storage::authored_detail_assets::pin_icon(session(), node, prepared("logo", "logo v2")),
      "image_icon_content_conflict", "icon", repinned_text);
  // One row for detail and one for logo: the repeated pin added none, and neither did the refused
  // ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_icon_assets WHERE node_id=3"), 2);

  // Identity checks compare digest, media type and length.
  const std::string logo_digest = digest_of("logo v1");
  const std::string other_digest = digest_of("x");
  struct IdentityCase {
    AssetIdentity identity;
    bool conflict;
  };
  // The first entry matches the stored pin, whose text logo v1 is 7 bytes long. The next three
  // change one field each and must conflict. The last has an asset id that was not pinned, so
  // there is nothing to conflict with.
  const IdentityCase identities[] = {
      {{"logo", logo_digest, "image/png", 7}, false},     {{"logo", logo_digest, "image/jpeg", 7}, true},
      {{"logo", logo_digest, "image/png", 8}, true},      {{"logo", other_digest, "image/png", 7}, true},
      {{"unknown", other_digest, "image/png", 1}, false},
  };
  for (const auto& c : identities) {
    auto checked = vostrek::graph::storage::authored_detail_assets::assert_cross_table_identity(
        session(), node, c.identity, AssetTable::icons);
    EXPECT_EQ(checked.has_value(), !c.conflict) << c.identity.media_type << " " << c.identity.byte_length;
  }
}

TEST_F(StoreDetailAssetsTest, ImportedContentIsMaterializedFromItsStagedBytes) {
  const std::string staged = "staged image";
  // Stages 12 bytes for imp-1 and nothing for the shared contents table yet. The bytes are bound
  // as parameters, so they need no quoting.
  auto insert = session().execute(
      "INSERT INTO graph_import_asset_contents(import_id,digest_sha256,media_type,byte_length,content) "
      "VALUES ('imp-1',?1,'image/svg+xml',?2,?3)",
      digest_of(staged), static_cast<std::int64_t>(staged.size()), bytes(staged));
  ASSERT_TRUE(insert) << insert.error().text();

  // The caller passes just the import and the digest. Media type and length come from the staged
  // row and are handed back, so they need not be known beforehand.
  auto materialized = vostrek::graph::storage::authored_detail_assets::materialize_import_content(session(), "imp-1",
                                                                                                  digest_of(staged));
  ASSERT_TRUE(materialized) << materialized.error().display();
  EXPECT_EQ(*materialized, (StagedAssetContent{"image/svg+xml", staged.size()}));

  // The same digest has been staged by imp-1 and materialized by now, but that does not help
  // imp-2: staged content is looked up per import.
  auto missing = vostrek::graph::storage::authored_detail_assets::materialize_import_content(session(), "imp-2",
                                                                                             digest_of(staged));
  ASSERT_FALSE(missing);
  const auto* validation = missing.error().get_if<GraphError::Validation>();
  ASSERT_NE(validation, nullptr);
  EXPECT_EQ(validation->code, "import_asset_content_missing");
  EXPECT_EQ(validation->path, "authoredDetailAssets");
  EXPECT_EQ(validation->message, "Imported visual asset content was not staged for this import.");

  // Staged bytes that do not hash to the digest they are filed under.
  const std::string claimed = digest_of("what the import claimed");
  // The stated length of 3 is right for abc, so the digest is the one thing that does not fit.
  // Staged bytes go through the same integrity check as bytes passed in directly.
  ASSERT_TRUE(session().execute(
      "INSERT INTO graph_import_asset_contents(import_id,digest_sha256,media_type,byte_length,content) "
      "VALUES ('imp-1',?1,'image/png',3,?2)",
      claimed, bytes("abc")));
  auto mismatch =
      vostrek::graph::storage::authored_detail_assets::materialize_import_content(session(), "imp-1", claimed);
  ASSERT_FALSE(mismatch);
  ASSERT_NE(mismatch.error().get_if<GraphError::Validation>(), nullptr);
  EXPECT_EQ(mismatch.error().get_if<GraphError::Validation>()->code, "authored_detail_asset_integrity_mismatch");

  // A reference to the materialized content needs no bytes of its own; an
  // existing pin is left as it is.
  const ImportedDetailAsset reference{.asset_id = "imported-icon",
                                      .digest_sha256 = digest_of(staged),
                                      .media_type = "image/svg+xml",
                                      .byte_length = staged.size(),
                                      .provenance_source = "system",
                                      .provenance_file_name = "icon.svg"};
  const NodeId node = NodeId::unchecked(2);
  // Inserted twice on purpose: the second call succeeds without adding a row, which the count
  // below confirms.
  ASSERT_TRUE(
      vostrek::graph::storage::authored_detail_assets::insert_import_icon_reference(session(), node, reference));
  ASSERT_TRUE(
      vostrek::graph::storage::authored_detail_assets::insert_import_icon_reference(session(), node, reference));
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_icon_assets WHERE node_id=2"), 1);
  // Differs from the good reference in its asset id and in a digest that has no stored content.
  // The new id matters, because the old one would meet the existing pin.
  ImportedDetailAsset dangling = reference;
  dangling.asset_id = "dangling";
  dangling.digest_sha256 = digest_of("never stored");
  auto refused =
      vostrek::graph::storage::authored_detail_assets::insert_import_icon_reference(session(), node, dangling);
  ASSERT_FALSE(refused);
  // The refusal has the storage kind, so it comes from the database and not from a validation with
  // a code and path.
  EXPECT_EQ(refused.error().kind(), GraphError::Kind::storage);

  // The import wire form.
  EXPECT_EQ(
      vostrek::json::write_text(reference),
      R"({"assetId":"imported-icon","digestSha256":")" + digest_of(staged) +
          R"(","mediaType":"image/svg+xml","byteLength":12,"provenanceSource":"system","provenanceFileName":"icon.svg"})");
}

TEST_F(StoreDetailAssetsTest, NegativeStagedLengthIsInternal) {
  // The table's own checks would reject a length of -1, so they are switched off for this one
  // insert and restored before the call under test. Digest and bytes agree, which leaves the
  // length as the sole defect.
  sql("PRAGMA ignore_check_constraints=ON");
  auto insert = session().execute(
      "INSERT INTO graph_import_asset_contents(import_id,digest_sha256,media_type,byte_length,content) "
      "VALUES ('imp-1',?1,'image/png',-1,?2)",
      digest_of("abc"), bytes("abc"));
  ASSERT_TRUE(insert) << insert.error().text();
  sql("PRAGMA ignore_check_constraints=OFF");
  auto result =
      vostrek::graph::storage::authored_detail_assets::materialize_import_content(session(), "imp-1", digest_of("abc"));
  ASSERT_FALSE(result);
  // Reported as an engine failure and not as an integrity mismatch, because a negative length in a
  // stored row is not something the import's author can correct.
  EXPECT_EQ(result.error().display(), "graph engine failed: invalid staged asset length");
}

// One lookup serves both tables: d is stored as a detail asset, i as an icon, and the loop expects
// the same behaviour from each.
TEST_F(StoreDetailAssetsTest, AssetRowsOfDetailAndIconsReadAlike) {
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::replace(session(), NodeId::unchecked(3),
                                                                       std::vector{prepared("d", "detail")}));
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::pin_icon(session(), NodeId::unchecked(3),
                                                                        prepared("i", "icon")));
  ASSERT_TRUE(vostrek::graph::storage::authored_detail_assets::pin_icon(session(), NodeId::unchecked(2),
                                                                        prepared("i", "icon")));

  for (const char* asset_id : {"d", "i"}) {
    SCOPED_TRACE(asset_id);
    auto found =
        vostrek::graph::storage::authored_detail_assets::asset(session(), NodeId::unchecked(3), asset_id, false);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->asset_id, asset_id);
    // Wrapping the literal in std::string makes this a comparison of text. Two plain char pointers
    // would be compared by address.
    EXPECT_EQ((*found)->content, bytes(asset_id == std::string("d") ? "detail" : "icon"));
    // Node 3 is a draft: an accepted-only read does not find it.
    auto hidden =
        vostrek::graph::storage::authored_detail_assets::asset(session(), NodeId::unchecked(3), asset_id, true);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(*hidden);
  }
  // Node 2 holds the same icon as node 3 but is accepted, so the flag that hid the icon before
  // lets it through here. What the flag looks at is the state of the node.
  auto accepted = vostrek::graph::storage::authored_detail_assets::asset(session(), NodeId::unchecked(2), "i", true);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->digest_sha256, digest_of("icon"));
  // The text icon has 4 bytes. File name, length and digest come back as they were given to
  // prepared, so the row carries the metadata along with the content.
  EXPECT_EQ((*accepted)->byte_length, 4);
  EXPECT_EQ((*accepted)->provenance_file_name, "picture.png");
}

}  // namespace storage_authored_detail_assets_test
