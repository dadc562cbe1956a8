/*
 * Keeps image bytes in authored_detail_asset_contents and lets rows of two per-node tables,
 * authored_detail_assets and graph_icon_assets, point at them by digest. The replace and pin_icon
 * paths compare the asset's identity with the other table first, then store the bytes, then write
 * the node's row. Reads go the other way: they take the union of both tables and join it to the
 * content and the node. A step that fails returns at once and undoes nothing written before it, so
 * the caller has to roll its transaction back on an error.
 */
#include "graph/storage/sqlite/authored_detail_assets.h"

#include <limits>
#include <utility>

#include "graph/storage/sqlite/errors.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/digest.h"

namespace vostrek::graph::storage {

namespace {

constexpr std::string_view assets_path = "authoredDetail.assets";

GraphError integrity_mismatch() {
  return GraphError::validation("authored_detail_asset_integrity_mismatch", assets_path,
                                "Prepared visual asset content does not match its pinned digest.");
}

// Serves both directions of the cross-table check, so replace and pin_icon report it alike. A
// clash between two icon pins uses the same code with another message, in pin_icon.
GraphError shared_identity_conflict() {
  return GraphError::validation("image_icon_content_conflict", "icon",
                                "A node's Detail and image icons must pin the same bytes for a shared asset identity.");
}

// SQLite integers are signed 64-bit while lengths arrive unsigned. 9223372036854775807 passes and
// 9223372036854775808 does not; cast without this check, the latter would be bound as a negative
// number.
bool fits_i64(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Meant for SELECT EXISTS queries, which give exactly one row holding 0 or 1. A missing row is
// therefore a storage error and not "false"; only column 0 is read.
template <class... Params>
GraphResult<bool> exists(sqlite::Session& session, std::string_view query, const Params&... params) {
  auto statement = session.query(query, params...);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  if (!*row) return std::unexpected(GraphError::storage("an EXISTS query returned no row"));
  // The row's type depends on the template parameters, so the `template` keyword is needed for
  // `<bool>` to parse as a template argument.
  return storage_result((*row)->template get<bool>(0));
}

// Drops the count of changed rows: a DELETE that matches nothing and an INSERT skipped by DO
// NOTHING both succeed. Callers that must know what is stored query again, as materialize_content
// and pin_icon do.
template <class... Params>
GraphResult<void> execute_only(sqlite::Session& session, std::string_view query, const Params&... params) {
  auto changed = session.execute(query, params...);
  if (!changed) return std::unexpected(storage_error(changed.error()));
  return {};
}

// `table_insert` must take its seven parameters in the order bound below, as the two insert
// constants do. The length is checked before the statement runs, so an oversized asset leaves no
// row.
GraphResult<void> insert_identity(sqlite::Session& session, std::string_view table_insert, NodeId node_id,
                                  std::string_view asset_id, std::string_view digest, std::string_view media_type,
                                  std::uint64_t byte_length, std::string_view provenance_source,
                                  std::string_view provenance_file_name) {
  if (!fits_i64(byte_length)) {
    return std::unexpected(
        GraphError::validation("authored_detail_asset_too_large", assets_path, "Visual asset is too large."));
  }
  return execute_only(session, table_insert, node_id.value(), asset_id, digest, media_type,
                      static_cast<std::int64_t>(byte_length), provenance_source, provenance_file_name);
}

// Has no conflict clause, so a row that breaks a constraint of the table fails the whole replace
// and is not skipped.
constexpr std::string_view insert_detail_asset =
    "INSERT INTO authored_detail_assets(node_id,asset_id,digest_sha256,media_type,byte_length,provenance_source,"
    "provenance_file_name) VALUES (?1,?2,?3,?4,?5,?6,?7)";
// The conflict target needs a unique index on (node_id, asset_id), or SQLite rejects the
// statement. On a conflict the earlier row stays whole, its provenance included.
constexpr std::string_view insert_icon_asset =
    "INSERT INTO graph_icon_assets(node_id,asset_id,digest_sha256,media_type,byte_length,provenance_source,"
    "provenance_file_name) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(node_id,asset_id) DO NOTHING";

// The result holds string views into the asset's data, so it must not outlive `asset`.
AssetIdentity identity_of(const PreparedDetailAsset& asset) {
  return AssetIdentity{asset.asset_id, asset.digest_sha256, asset.media_type, asset.byte_length};
}

}  // namespace

// Columns are found by name, so a query may select them in any order, and the first one that fails
// ends the read. The length is copied as stored, signed and unchecked; read_any_state compares it
// with the real size.
std::expected<AssetRow, sqlite::SqliteError> AssetRow::from_metadata_row(const sqlite::Row& row) {
  AssetRow out;
  auto asset_id = row.get<std::string>("asset_id");
  if (!asset_id) return std::unexpected(std::move(asset_id.error()));
  out.asset_id = std::move(*asset_id);
  auto digest = row.get<std::string>("digest_sha256");
  if (!digest) return std::unexpected(std::move(digest.error()));
  out.digest_sha256 = std::move(*digest);
  auto media_type = row.get<std::string>("media_type");
  if (!media_type) return std::unexpected(std::move(media_type.error()));
  out.media_type = std::move(*media_type);
  auto byte_length = row.get<std::int64_t>("byte_length");
  if (!byte_length) return std::unexpected(std::move(byte_length.error()));
  out.byte_length = *byte_length;
  auto source = row.get<std::string>("provenance_source");
  if (!source) return std::unexpected(std::move(source.error()));
  out.provenance_source = std::move(*source);
  auto file_name = row.get<std::string>("provenance_file_name");
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  out.provenance_file_name = std::move(*file_name);
  return out;
}

// Needs a query that also selects `content`, as the one in `asset` does; accepted_asset_metadata
// does not select it and uses from_metadata_row directly.
std::expected<AssetRow, sqlite::SqliteError> AssetRow::from_row(const sqlite::Row& row) {
  auto out = from_metadata_row(row);
  if (!out) return out;
  auto content = row.get<sqlite::Blob>("content");
  if (!content) return std::unexpected(std::move(content.error()));
  out->content = std::move(*content);
  return out;
}

// Works in three steps: check the bytes against the claimed digest and length, insert them if the
// digest is new, then compare the stored row with what was offered. Three bytes offered with a
// length of 4 fail in the first step even when the digest is right, and nothing is written.
GraphResult<void> authored_detail_assets::materialize_content(sqlite::Session& session, std::string_view digest,
                                                              std::string_view media_type,
                                                              std::span<const std::uint8_t> content,
                                                              std::uint64_t byte_length) {
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  if (text::sha256_hex(bytes) != digest || content.size() != byte_length) return std::unexpected(integrity_mismatch());
  // The length equals the buffer's real size by now; this check keeps the signed cast below valid.
  if (!fits_i64(byte_length)) {
    return std::unexpected(
        GraphError::validation("authored_detail_asset_too_large", assets_path, "Visual asset is too large."));
  }
  const auto length = static_cast<std::int64_t>(byte_length);
  if (auto inserted =
          execute_only(session,
                       "INSERT INTO authored_detail_asset_contents(digest_sha256,media_type,byte_length,content) "
                       "VALUES (?1,?2,?3,?4) ON CONFLICT(digest_sha256) DO NOTHING",
                       digest, media_type, length, content);
      !inserted) {
    return inserted;
  }
  // The insert does not tell whether it was skipped, so the row is looked up with every column
  // compared. A fresh row and an identical older one both match. The same bytes stored as
  // image/png and now offered as image/jpeg do not, so a digest has one media type across all
  // nodes.
  auto same = exists(session,
                     "SELECT EXISTS(SELECT 1 FROM authored_detail_asset_contents WHERE digest_sha256=?1 AND "
                     "media_type=?2 AND byte_length=?3 AND content=?4)",
                     digest, media_type, length, content);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) {
    return std::unexpected(GraphError::validation("authored_detail_asset_conflict", assets_path,
                                                  "Pinned visual content conflicts with accepted history."));
  }
  return {};
}

// Staged rows are found by import and digest together, so bytes staged by another import do not
// count. They pass through materialize_content and are hashed again there. The staged row itself
// is left in place.
GraphResult<StagedAssetContent> authored_detail_assets::materialize_import_content(sqlite::Session& session,
                                                                                   std::string_view import_id,
                                                                                   std::string_view digest) {
  auto statement = session.query(
      "SELECT media_type,byte_length,content FROM graph_import_asset_contents WHERE import_id=?1 AND digest_sha256=?2",
      import_id, digest);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  if (!*row) {
    return std::unexpected(GraphError::validation("import_asset_content_missing", "authoredDetailAssets",
                                                  "Imported visual asset content was not staged for this import."));
  }
  auto media_type = storage_result((*row)->get<std::string>("media_type"));
  if (!media_type) return std::unexpected(std::move(media_type.error()));
  auto byte_length = storage_result((*row)->get<std::int64_t>("byte_length"));
  if (!byte_length) return std::unexpected(std::move(byte_length.error()));
  auto content = storage_result((*row)->get<sqlite::Blob>("content"));
  if (!content) return std::unexpected(std::move(content.error()));
  // A negative length would turn into a huge unsigned one, -1 into 18446744073709551615. It comes
  // from a stored row and not from the caller's input, hence an internal error.
  if (*byte_length < 0) return std::unexpected(GraphError::internal("invalid staged asset length"));
  const auto length = static_cast<std::uint64_t>(*byte_length);
  if (auto stored = materialize_content(session, digest, *media_type, *content, length); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The media type is moved out only here, because materialize_content was given a view of it.
  return StagedAssetContent{std::move(*media_type), length};
}

// `table` names the table that is searched, which is the one not being written: replace passes the
// icons, pin_icon the detail assets. Without a row for the asset id there is no conflict. With
// one, a single differing field is enough: the same digest and media type with length 10 against
// 12 conflicts.
GraphResult<void> authored_detail_assets::assert_cross_table_identity(sqlite::Session& session, NodeId node_id,
                                                                      const AssetIdentity& asset, AssetTable table) {
  const bool detail = table == AssetTable::detail_assets;
  GraphResult<bool> conflict;
  if (fits_i64(asset.byte_length)) {
    conflict = exists(session,
                      detail ? "SELECT EXISTS(SELECT 1 FROM authored_detail_assets WHERE node_id=?1 AND asset_id=?2 "
                               "AND (digest_sha256<>?3 OR media_type<>?4 OR byte_length<>?5))"
                             : "SELECT EXISTS(SELECT 1 FROM graph_icon_assets WHERE node_id=?1 AND asset_id=?2 AND "
                               "(digest_sha256<>?3 OR media_type<>?4 OR byte_length<>?5))",
                      node_id.value(), asset.asset_id, asset.digest_sha256, asset.media_type,
                      static_cast<std::int64_t>(asset.byte_length));
  } else {
    // No stored length can equal one beyond the signed range.
    conflict = exists(session,
                      detail ? "SELECT EXISTS(SELECT 1 FROM authored_detail_assets WHERE node_id=?1 AND asset_id=?2)"
                             : "SELECT EXISTS(SELECT 1 FROM graph_icon_assets WHERE node_id=?1 AND asset_id=?2)",
                      node_id.value(), asset.asset_id);
  }
  // An oversized length with no stored row passes here; materialize_content refuses it afterwards.
  if (!conflict) return std::unexpected(std::move(conflict.error()));
  if (*conflict) return std::unexpected(shared_identity_conflict());
  return {};
}

GraphResult<void> authored_detail_assets::replace(sqlite::Session& session, NodeId node_id,
                                                  std::span<const PreparedDetailAsset> assets) {
  // Every identity is checked before the node's assets are touched.
  for (const PreparedDetailAsset& asset : assets) {
    if (auto same = assert_cross_table_identity(session, node_id, identity_of(asset), AssetTable::icons); !same) {
      return same;
    }
  }
  // Clearing the node's rows first lets an asset id return with a new digest without meeting its
  // own old row. Content rows stay, since other nodes or an icon may use the same digest. For an
  // empty list this is the only write.
  if (auto deleted = execute_only(session, "DELETE FROM authored_detail_assets WHERE node_id=?1", node_id.value());
      !deleted) {
    return deleted;
  }
  // The bytes go in before the row that names them, because the read queries use an inner join and
  // would not find an asset without its content. A failure on a later asset leaves the delete and
  // the earlier inserts for the caller to roll back.
  for (const PreparedDetailAsset& asset : assets) {
    if (auto stored =
            materialize_content(session, asset.digest_sha256, asset.media_type, asset.content, asset.byte_length);
        !stored) {
      return stored;
    }
    if (auto inserted =
            insert_identity(session, insert_detail_asset, node_id, asset.asset_id, asset.digest_sha256,
                            asset.media_type, asset.byte_length, asset.provenance_source, asset.provenance_file_name);
        !inserted) {
      return inserted;
    }
  }
  return {};
}

// An icon is added beside the node's other icons, whereas replace clears the detail assets first.
// Since the insert keeps an existing pin silently, the last query decides whether the call
// succeeded.
GraphResult<void> authored_detail_assets::pin_icon(sqlite::Session& session, NodeId node_id,
                                                   const PreparedDetailAsset& asset) {
  if (auto same = assert_cross_table_identity(session, node_id, identity_of(asset), AssetTable::detail_assets); !same) {
    return same;
  }
  if (auto stored =
          materialize_content(session, asset.digest_sha256, asset.media_type, asset.content, asset.byte_length);
      !stored) {
    return stored;
  }
  // Also rejects a length beyond the signed range, which the cast in the query below relies on.
  if (auto inserted =
          insert_identity(session, insert_icon_asset, node_id, asset.asset_id, asset.digest_sha256, asset.media_type,
                          asset.byte_length, asset.provenance_source, asset.provenance_file_name);
      !inserted) {
    return inserted;
  }
  // An earlier pin of the asset id keeps its bytes; the new one must match.
  auto pinned = exists(session,
                       "SELECT EXISTS(SELECT 1 FROM graph_icon_assets WHERE node_id=?1 AND asset_id=?2 AND "
                       "digest_sha256=?3 AND media_type=?4 AND byte_length=?5)",
                       node_id.value(), asset.asset_id, asset.digest_sha256, asset.media_type,
                       static_cast<std::int64_t>(asset.byte_length));
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // Provenance is not compared: pinning the same bytes again under another file name succeeds and
  // keeps the first name.
  if (!*pinned) {
    return std::unexpected(
        GraphError::validation("image_icon_content_conflict", "icon",
                               "Image icon content conflicts with a previously pinned asset identity."));
  }
  return {};
}

// Writes the reference alone. Unlike pin_icon it stores no bytes, does not compare with the detail
// assets and does not read the row back, so success does not tell whether the row is new or an
// earlier pin was kept. Call materialize_import_content for the digest beforehand.
GraphResult<void> authored_detail_assets::insert_import_icon_reference(sqlite::Session& session, NodeId node_id,
                                                                       const ImportedDetailAsset& asset) {
  return insert_identity(session, insert_icon_asset, node_id, asset.asset_id, asset.digest_sha256, asset.media_type,
                         asset.byte_length, asset.provenance_source, asset.provenance_file_name);
}

// SELECT * under UNION needs both tables to have the same columns in the same order. A detail row
// and an icon row equal in every column merge into one; if they differ only in provenance both
// remain and the first is returned. `NOT ?3` switches the state condition off when `accepted_only`
// is false.
GraphResult<std::optional<AssetRow>> authored_detail_assets::asset(sqlite::Session& session, NodeId node_id,
                                                                   std::string_view asset_id, bool accepted_only) {
  auto statement = session.query(
      "SELECT asset.asset_id,asset.digest_sha256,asset.media_type,asset.byte_length,asset.provenance_source,"
      "asset.provenance_file_name,content.content FROM (SELECT * FROM authored_detail_assets UNION SELECT * FROM "
      "graph_icon_assets) asset JOIN authored_detail_asset_contents content USING(digest_sha256) JOIN nodes node ON "
      "node.id=asset.node_id WHERE asset.node_id=?1 AND asset.asset_id=?2 AND (node.state='accepted' OR NOT ?3)",
      node_id.value(), asset_id, accepted_only);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  // No row can mean an unknown asset id, a node that is not accepted, or a missing content row;
  // the caller cannot tell these apart.
  if (!*row) return std::optional<AssetRow>{};
  auto asset = storage_result(AssetRow::from_row(**row));
  if (!asset) return std::unexpected(std::move(asset.error()));
  return std::optional<AssetRow>(std::move(*asset));
}

// Hashes the bytes on every call, so its cost grows with the size of the image.
GraphResult<AssetRow> authored_detail_assets::read_any_state(sqlite::Session& session, NodeId node_id,
                                                             std::string_view asset_id) {
  auto found = asset(session, node_id, asset_id, false);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(GraphError::not_found("visual asset"));
  AssetRow& row = **found;
  const std::string_view bytes(reinterpret_cast<const char*>(row.content.data()), row.content.size());
  // The size is unsigned and the stored length signed; cmp_not_equal compares their true values,
  // so a stored -1 matches no size. The size test comes first and saves the hash when it already
  // fails.
  if (std::cmp_not_equal(row.content.size(), row.byte_length) || text::sha256_hex(bytes) != row.digest_sha256) {
    return std::unexpected(GraphError::not_found("accepted visual asset content integrity"));
  }
  // `row` is an lvalue reference into `found`, so without the explicit move the image bytes would
  // be copied.
  return std::move(row);
}

// The content table is joined only to require that its row exists. The bytes are not hashed, so an
// asset with damaged content still has metadata here while read_any_state reports it as not found.
GraphResult<std::optional<AssetRow>> authored_detail_assets::accepted_asset_metadata(sqlite::Session& session,
                                                                                     NodeId node_id,
                                                                                     std::string_view asset_id) {
  auto statement = session.query(
      "SELECT asset.asset_id,asset.digest_sha256,asset.media_type,asset.byte_length,asset.provenance_source,"
      "asset.provenance_file_name FROM (SELECT * FROM authored_detail_assets UNION SELECT * FROM graph_icon_assets) "
      "asset JOIN authored_detail_asset_contents content USING(digest_sha256) JOIN nodes node ON "
      "node.id=asset.node_id WHERE asset.node_id=?1 AND asset.asset_id=?2 AND node.state='accepted'",
      node_id.value(), asset_id);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  if (!*row) return std::optional<AssetRow>{};
  auto asset = storage_result(AssetRow::from_metadata_row(**row));
  if (!asset) return std::unexpected(std::move(asset.error()));
  return std::optional<AssetRow>(std::move(*asset));
}

}  // namespace vostrek::graph::storage
