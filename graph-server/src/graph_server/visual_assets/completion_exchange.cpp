/*
 * Sends one operation to the visual-assets service and returns the "result" of its answer. The
 * registered service is copied before the call and compared after it, and the authority is tested
 * on both sides, because either may change while the coroutine waits. Only an answer that passes
 * both tests is looked at.
 */
#include "graph_server/visual_assets/completion_exchange.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph_server/state/server_state.h"
#include "graph_server/visual_assets/exchange.h"

namespace vostrek::graph_server {

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> completion_exchange(
    const ServerState& state, const graph::GraphWriter& writer, std::uint64_t asset_generation,
    nlohmann::json operation, std::string_view restarted_message) {
  if (auto active = co_await graph::reads::require_active_authority(writer); !active) {
    co_return std::unexpected(ApiError::from(active.error()));
  }
  // Kept for the whole exchange: the envelope, the call and the later comparison must refer to the
  // same registration.
  const auto bridge = registered_visual_assets_bridge(state);
  if (!bridge) co_return std::unexpected(ApiError::visual_assets_unavailable());
  const auto envelope = completion_envelope(*bridge, asset_generation, writer.scope().root,
                                            interaction_scope(writer.scope()), std::move(operation));
  auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
  if (!reply) co_return std::unexpected(ApiError::visual_assets_unavailable());

  // An answer given to a revoked authority or by a replaced service is void.
  if (auto active = co_await graph::reads::require_active_authority(writer); !active) {
    co_return std::unexpected(ApiError::from(active.error()));
  }
  const auto now = registered_visual_assets_bridge(state);
  // Example: sent at generation 3, and 4 is registered on return, so the caller gets the conflict.
  // This stands before the status test, so even a refusal from the replaced service is not
  // relayed.
  if (!now || now->generation != bridge->generation) {
    co_return std::unexpected(ApiError::conflict("visual_assets_bridge_restarted", restarted_message));
  }
  if (!reply->success())
    co_return std::unexpected(ApiError::relayed(static_cast<std::uint16_t>(reply->status), reply->text));
  // `find` on a value that is not an object gives the end iterator, so an array or plain text ends
  // in the same error as an object without "result".
  auto result = reply->body->find("result");
  if (!reply->body->is_object() || result == reply->body->end()) {
    co_return std::unexpected(ApiError::visual_assets_unavailable());
  }
  co_return std::move(*result);
}

}  // namespace vostrek::graph_server
