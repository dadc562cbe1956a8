#pragma once
// The control read of an accepted node's stored image asset (a detail
// asset or an image icon), optionally tied to the node presentation
// revision the caller saw. Each read is one read transaction, so the
// revision and the asset come from one snapshot.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/detail_asset.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphDatabase;

// "asset_snapshot_changed" at "expectedRevision" when the node's revision
// differs from `expected_revision`; NotFound "accepted visual asset" when
// the node is not accepted or has no such asset with content; Internal
// "invalid accepted visual asset size" for a negative stored length.
[[nodiscard]] boost::asio::awaitable<GraphResult<AcceptedDetailAssetMetadata>>
accepted_detail_asset_metadata_at_revision(const GraphDatabase& database, NodeId node, std::string asset_id,
                                           std::optional<std::uint64_t> expected_revision);

// The same with the bytes, which must hash to the stored digest and count
// the stored length, else NotFound "accepted visual asset content
// integrity": altered bytes are served as absent.
[[nodiscard]] boost::asio::awaitable<GraphResult<AcceptedDetailAsset>> accepted_detail_asset_at_revision(
    const GraphDatabase& database, NodeId node, std::string asset_id, std::optional<std::uint64_t> expected_revision);

}  // namespace vostrek::graph
