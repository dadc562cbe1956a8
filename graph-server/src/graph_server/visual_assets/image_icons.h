#pragma once
// Image icons of submitted nodes and actions: an icon text that holds an
// ImageIcon reference is prepared by the visual-assets service, which
// answers the asset's bytes; the caller checks and pins them with the
// record it writes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/model/node.h"
#include "graph_server/api/api_error.h"
#include "graph_server/state/runtime_authority.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

struct ServerState;

// None for a symbol icon, with nothing checked or sent. For an image icon:
// the registered service prepares the asset under the writer's authority
// (the failures of `completion_exchange`, and 503 for a result that is no
// prepared asset); on success `icon` is rewritten with the prepared digest
// and media type. The caller holds the interaction's asset gate
// (whose generation it passes) for the whole call. On failure `icon` is
// left as it was.
boost::asio::awaitable<std::expected<std::optional<graph::PreparedDetailAsset>, ApiError>> prepare_image_icon(
    const ServerState& state, const graph::GraphWriter& writer, const RuntimeAuthority& authority,
    std::uint64_t asset_generation, std::string& icon);

// The prepared asset of a "prepare-icon" result; 503
// "visual_assets_unavailable" when it is not one.
[[nodiscard]] std::expected<graph::PreparedDetailAsset, ApiError> prepared_icon(const nlohmann::json& result);

}  // namespace vostrek::graph_server
