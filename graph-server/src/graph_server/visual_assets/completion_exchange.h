#pragma once
// The exchange that the preparers of detail assets and image icons and the
// resolution of logical asset ids share: one operation sent under the
// completion authority of a writer's interaction, at the asset generation
// of the gate the caller holds, with the authority checked before and
// after and the service's generation compared after.
#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph_server/api/api_error.h"

namespace vostrek::graph {
class GraphWriter;
struct InteractionScope;
}  // namespace vostrek::graph

namespace vostrek::graph_server {

struct ServerState;

// The "result" member of the service's 2xx answer. Failures: the
// authority's graph error (before or after); 503 "visual_assets_unavailable"
// for no service, no delivery, an answer that is not JSON or a 2xx answer
// without "result"; 409 "visual_assets_bridge_restarted" with
// `restarted_message` when the registered service changed meanwhile; the
// service's own status and body for any other status.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> completion_exchange(
    const ServerState& state, const graph::GraphWriter& writer, std::uint64_t asset_generation,
    nlohmann::json operation, std::string_view restarted_message);

}  // namespace vostrek::graph_server
