/*
 * Each stage of the fence is one lifecycle call for the interaction's visual assets, and the gate
 * carries the state between them. A call names the generation the gate holds and stores the one it
 * gets back, so the next call follows on from it. The gate also remembers which operation keys
 * still lack their finalize-revoke, and that is what decides whether a repeat may skip the fence.
 */
#include "graph_server/routes/current/lifecycle_fence.h"

#include <nlohmann/json.hpp>

#include "graph_server/state/asset_gates.h"
#include "graph_server/state/server_state.h"
#include "graph_server/visual_assets/exchange.h"

namespace vostrek::graph_server {

// The state and the gate are kept by reference, so both must outlive the fence.
LifecycleFence::LifecycleFence(const ServerState& state, AssetGate& gate, graph::NodeId interaction,
                               std::string barrier_id, std::string operation_key)
    : state_(state),
      gate_(gate),
      interaction_(interaction),
      barrier_id_(std::move(barrier_id)),
      operation_key_(std::move(operation_key)) {}

boost::asio::awaitable<std::expected<void, ApiError>> LifecycleFence::pause() {
  const auto operation = pause_operation(gate_.generation, barrier_id_);
  auto generation = co_await visual_assets_lifecycle(state_, interaction_, operation);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  // If the gate held 4 and the answer is 5, the resume or finalize-revoke that follows names 5.
  // After a failure the gate keeps 4.
  gate_.generation = *generation;
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<void, ApiError>> LifecycleFence::resume() {
  const auto operation = resume_operation(gate_.generation, barrier_id_);
  auto generation = co_await visual_assets_lifecycle(state_, interaction_, operation);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  gate_.generation = *generation;
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<void, ApiError>> LifecycleFence::finalize_revoke() {
  const auto operation = finalize_revoke_operation(gate_.generation, barrier_id_);
  auto generation = co_await visual_assets_lifecycle(state_, interaction_, operation);
  if (!generation) {
    // Committed without its finalize-revoke: a repeat must fence again.
    gate_.unfinalized_keys.insert(operation_key_);
    co_return std::unexpected(std::move(generation.error()));
  }
  gate_.generation = *generation;
  // Clears the mark an earlier failed attempt under this key may have left; erasing a key that is
  // not there does nothing.
  gate_.unfinalized_keys.erase(operation_key_);
  co_return std::expected<void, ApiError>{};
}

bool fence_completed(const std::optional<graph::CurrentTransitionReceipt>& receipt, const AssetGate& gate) {
  // A receipt that left the completion active never needed a finalize-revoke, so it does not count
  // as a completed fence.
  if (!receipt || receipt->lifecycle == graph::CompletionLifecycle::active) return false;
  return !gate.unfinalized_keys.contains(receipt->operation_key);
}

}  // namespace vostrek::graph_server
