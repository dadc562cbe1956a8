#pragma once
// The image bytes that nodes show: one content row per SHA-256 digest,
// shared by the detail assets and image icons of every node that names it.
// Every write checks that bytes hash to the digest they claim and that one
// asset id of one node names the same bytes in both tables. All operations
// run in the caller's write transaction and never begin or end one.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/imported.h"
#include "graph/model/node.h"
#include "support/json/shape.h"
#include "support/sqlite/error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::graph::storage {

// The import's pin of one detail asset or image icon of an imported node;
// its bytes were staged separately in graph_import_asset_contents.
using ImportedDetailAsset = graph::ImportedDetailAsset;

// What identifies an asset's bytes for a node.
struct AssetIdentity {
  std::string_view asset_id;
  std::string_view digest_sha256;
  std::string_view media_type;
  std::uint64_t byte_length = 0;
};

// The table an identity is compared with.
enum class AssetTable { detail_assets, icons };

struct StagedAssetContent {
  std::string media_type;
  std::uint64_t byte_length = 0;

  friend bool operator==(const StagedAssetContent&, const StagedAssetContent&) = default;
};

// One asset of a node with its bytes, detail asset or image icon alike.
struct AssetRow {
  std::string asset_id;
  std::string digest_sha256;
  std::string media_type;
  std::int64_t byte_length = 0;
  std::string provenance_source;
  std::string provenance_file_name;
  std::vector<std::uint8_t> content;

  // Columns by name; a missing or undecodable column is an SQLite error.
  [[nodiscard]] static std::expected<AssetRow, sqlite::SqliteError> from_row(const sqlite::Row& row);
  // The same without the content column; `content` stays empty.
  [[nodiscard]] static std::expected<AssetRow, sqlite::SqliteError> from_metadata_row(const sqlite::Row& row);
};

namespace authored_detail_assets {
// Stores `content` under `digest` unless that digest is stored already.
// Validation "authored_detail_asset_integrity_mismatch" when the bytes do
// not hash to the digest (lowercase hex, compared exactly) or their count
// is not `byte_length`; "authored_detail_asset_conflict" when the digest
// is stored with another media type, length or content.
[[nodiscard]] GraphResult<void> materialize_content(sqlite::Session& session, std::string_view digest,
                                                    std::string_view media_type, std::span<const std::uint8_t> content,
                                                    std::uint64_t byte_length);

// Materializes the bytes staged under `import_id` for `digest` and
// returns their media type and length. Validation
// "import_asset_content_missing" when nothing was staged.
[[nodiscard]] GraphResult<StagedAssetContent> materialize_import_content(sqlite::Session& session,
                                                                         std::string_view import_id,
                                                                         std::string_view digest);

// Validation "image_icon_content_conflict" when `table` holds a row of the
// node with the same asset id but other digest, media type or length.
[[nodiscard]] GraphResult<void> assert_cross_table_identity(sqlite::Session& session, NodeId node_id,
                                                            const AssetIdentity& asset, AssetTable table);

// Replaces the node's detail assets with `assets`, after checking every
// one against the node's icons; an empty list removes them all.
[[nodiscard]] GraphResult<void> replace(sqlite::Session& session, NodeId node_id,
                                        std::span<const PreparedDetailAsset> assets);

// Pins an image icon to the node. Pinning the same icon again succeeds;
// other bytes under a pinned asset id fail with
// "image_icon_content_conflict".
[[nodiscard]] GraphResult<void> pin_icon(sqlite::Session& session, NodeId node_id, const PreparedDetailAsset& asset);

// Records an imported icon whose content row exists already; a pin of
// that asset id that exists is left as it is.
[[nodiscard]] GraphResult<void> insert_import_icon_reference(sqlite::Session& session, NodeId node_id,
                                                             const ImportedDetailAsset& asset);

// The node's detail asset or image icon named `asset_id`, with its bytes;
// with `accepted_only`, only when the node is accepted.
[[nodiscard]] GraphResult<std::optional<AssetRow>> asset(sqlite::Session& session, NodeId node_id,
                                                         std::string_view asset_id, bool accepted_only);

// The node's detail asset or image icon named `asset_id` whatever the
// node's state, with bytes that still match their stored digest and
// length. NotFound "visual asset" without a row, NotFound "accepted visual
// asset content integrity" when the bytes do not match: damaged bytes are
// served as absent.
[[nodiscard]] GraphResult<AssetRow> read_any_state(sqlite::Session& session, NodeId node_id, std::string_view asset_id);

// The same of an accepted node without reading the bytes (`content` stays
// empty); an asset whose content row is missing is not found either.
[[nodiscard]] GraphResult<std::optional<AssetRow>> accepted_asset_metadata(sqlite::Session& session, NodeId node_id,
                                                                           std::string_view asset_id);
}  // namespace authored_detail_assets

}  // namespace vostrek::graph::storage
