#include "graph_server/visual_assets/image_icons.h"

#include <mutex>

#include "graph/model/image_icon.h"
#include "graph/writer/writer.h"
#include "graph_server/startup/server_state.h"

namespace vostrek::graph_server {

boost::asio::awaitable<std::expected<std::optional<graph::PreparedDetailAsset>, ApiError>> prepare_image_icon(
    const ServerState& state, const graph::GraphWriter& writer, const RuntimeAuthority& /*authority*/,
    std::uint64_t /*asset_generation*/, std::string& icon) {
  using Prepared = std::optional<graph::PreparedDetailAsset>;
  // A symbol name: nothing to prepare, and nothing to ask anyone.
  if (!graph::image_icon(icon)) co_return Prepared{};

  auto active = co_await writer.require_active_authority();
  if (!active) co_return std::unexpected(ApiError::from(active.error()));

  std::optional<VisualAssetsBridge> bridge;
  {
    std::lock_guard lock(state.visual_assets.bridge_slot->mutex);
    bridge = state.visual_assets.bridge_slot->bridge;
  }
  if (!bridge) co_return std::unexpected(ApiError::visual_assets_unavailable());
  // Not yet: the "prepare-icon" exchange with the service. Nothing
  // registers a service until the bridge registration route exists, so
  // this is not reached today; answering unavailable keeps an unprepared
  // image icon from ever being stored.
  co_return std::unexpected(ApiError::visual_assets_unavailable());
}

}  // namespace vostrek::graph_server
