#pragma once
// Detail assets: the image assets that an authored detail package lists
// are prepared by the visual-assets service ("prepare-detail"), which
// answers their identities and bytes; the node submission holds the answer
// against the package and stores the bytes with the node. Also the naming
// of a node in a refused artifact check.
#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph_server/api/api_error.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

struct ServerState;

// The package's assets as the service prepared them, in the order of its
// "/detail/assets". The caller holds the interaction's asset gate, whose
// generation it passes, and calls this only for a package with assets.
// Besides the failures of `completion_exchange`: 503
// "visual_assets_unavailable" for a result that `prepared_detail_assets`
// refuses.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<graph::PreparedDetailAsset>, ApiError>>
prepare_detail_assets(const ServerState& state, const graph::GraphWriter& writer, std::uint64_t asset_generation,
                      const nlohmann::json& package);

// The prepared assets of a "prepare-detail" result: each asset of
// "/detail/assets" with the bytes of the first element of "contents" that
// carries its digest. 503 "visual_assets_unavailable" when either list is
// missing, an asset has no text digest or no content, or a member is
// missing or of the wrong type. The bytes are not checked here; the store
// checks them.
[[nodiscard]] std::expected<std::vector<graph::PreparedDetailAsset>, ApiError> prepared_detail_assets(
    const nlohmann::json& result);

// A 422 refusal of the artifact check of `node`, with every message (the
// error's and each issue's) wrapped so that it names the node; other
// errors unchanged.
[[nodiscard]] ApiError name_artifact_node(ApiError error, graph::NodeId node);

}  // namespace vostrek::graph_server
