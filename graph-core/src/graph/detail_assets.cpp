/*
 * Reads an accepted asset's metadata, or its metadata and bytes, inside one store read. Both paths
 * first compare the node's revision with the expected one, then fetch the row and turn an absent
 * row into a not-found error. The path with bytes also checks digest and length before it hands
 * anything out.
 */
#include "graph/detail_assets.h"

#include <string_view>
#include <utility>

#include "graph/database.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "support/sqlite/session.h"
#include "support/text/digest.h"

namespace vostrek::graph {

namespace {

// Without an expected revision nothing is read and the check passes. With 7 expected, a stored 7
// passes and a stored 8 is a validation error, as would be a stored 6.
GraphResult<void> check_revision(sqlite::Session& session, NodeId node, std::optional<std::uint64_t> expected) {
  if (!expected) return {};
  auto revision = storage::attached_navigation::revision(session, node);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (*revision != *expected) {
    return std::unexpected(GraphError::validation("asset_snapshot_changed", "expectedRevision",
                                                  "Accepted node presentation changed during snapshot capture."));
  }
  return {};
}

GraphError not_found() { return GraphError::not_found("accepted visual asset"); }

// Moves the strings out of the row, so whatever still needs them, such as the digest comparison,
// has to come first.
GraphResult<AcceptedDetailAssetMetadata> metadata_of(storage::AssetRow& row) {
  // Tested before the cast, because -1 would turn into 18446744073709551615 as an unsigned length.
  if (row.byte_length < 0) return std::unexpected(GraphError::internal("invalid accepted visual asset size"));
  return AcceptedDetailAssetMetadata{.asset_id = std::move(row.asset_id),
                                     .digest_sha256 = std::move(row.digest_sha256),
                                     .media_type = std::move(row.media_type),
                                     .byte_length = static_cast<std::uint64_t>(row.byte_length),
                                     .provenance_source = std::move(row.provenance_source),
                                     .provenance_file_name = std::move(row.provenance_file_name)};
}

}  // namespace

boost::asio::awaitable<GraphResult<AcceptedDetailAssetMetadata>> accepted_detail_asset_metadata_at_revision(
    const GraphDatabase& database, NodeId node, std::string asset_id, std::optional<std::uint64_t> expected_revision) {
  // The captured references point at this coroutine's parameters, which live until the awaited
  // read is over.
  auto work = [&](sqlite::Session& session) -> GraphResult<AcceptedDetailAssetMetadata> {
    if (auto same = check_revision(session, node, expected_revision); !same) return std::unexpected(same.error());
    auto row = storage::authored_detail_assets::accepted_asset_metadata(session, node, asset_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // Two levels are told apart: the outer result carries a storage failure, the inner one says
    // whether a row was found.
    if (!*row) return std::unexpected(not_found());
    return metadata_of(**row);
  };
  co_return co_await database.store().read<AcceptedDetailAssetMetadata>(std::move(work));
}

boost::asio::awaitable<GraphResult<AcceptedDetailAsset>> accepted_detail_asset_at_revision(
    const GraphDatabase& database, NodeId node, std::string asset_id, std::optional<std::uint64_t> expected_revision) {
  auto work = [&](sqlite::Session& session) -> GraphResult<AcceptedDetailAsset> {
    if (auto same = check_revision(session, node, expected_revision); !same) return std::unexpected(same.error());
    auto row = storage::authored_detail_assets::asset(session, node, asset_id, true);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(not_found());
    storage::AssetRow& found = **row;
    // Only borrows the row's bytes, so it must not be used after they are moved out below.
    const std::string_view bytes(reinterpret_cast<const char*>(found.content.data()), found.content.size());
    // The sign is tested before the length is cast, so a negative length ends here as not found
    // and does not reach the size error in metadata_of. Three bytes beside a stored length of 4
    // are refused even when their digest matches.
    if (text::sha256_hex(bytes) != found.digest_sha256 || found.byte_length < 0 ||
        found.content.size() != static_cast<std::uint64_t>(found.byte_length)) {
      return std::unexpected(GraphError::not_found("accepted visual asset content integrity"));
    }
    // Takes over the buffer instead of copying it; metadata_of does not touch the content.
    std::vector<std::uint8_t> content = std::move(found.content);
    auto metadata = metadata_of(found);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return AcceptedDetailAsset{.metadata = std::move(*metadata), .content = std::move(content)};
  };
  co_return co_await database.store().read<AcceptedDetailAsset>(std::move(work));
}

}  // namespace vostrek::graph
