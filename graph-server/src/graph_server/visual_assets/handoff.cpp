#include "graph_server/visual_assets/handoff.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/completion/authority.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/server_state.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/state/session_map.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "graph_server/visual_assets/exchange.h"

namespace vostrek::graph_server {

namespace {

// One moved interaction, its gate held for the whole hand-off.
struct VisualAssetsHandoffPause {
  graph::NodeId interaction;
  std::shared_ptr<AssetGate> gate;
  async::MutexGuard held;
  std::string barrier_id;
  bool paused = false;

  nlohmann::json operation() const { return pause_operation(gate->generation, barrier_id); }
};

using Pauses = std::vector<VisualAssetsHandoffPause>;

boost::asio::awaitable<std::expected<void, ApiError>> pause(const ServerState& state,
                                                            VisualAssetsHandoffPause& record) {
  const auto operation = record.operation();
  auto generation = co_await visual_assets_lifecycle(state, record.interaction, operation);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  record.gate->generation = *generation;
  record.paused = true;
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<void, ApiError>> resume(const ServerState& state,
                                                             VisualAssetsHandoffPause& record) {
  const auto operation = resume_operation(record.gate->generation, record.barrier_id);
  auto generation = co_await visual_assets_lifecycle(state, record.interaction, operation);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  record.gate->generation = *generation;
  co_return std::expected<void, ApiError>{};
}

// Undoes the pauses from record `last` back to the first. A record not
// marked paused may have been paused by a service that then failed to
// answer, so it is paused again and, if that takes, resumed. Every step is
// tried, so only what the service itself refuses stays paused; true when
// all of them took.
boost::asio::awaitable<bool> roll_back(const ServerState& state, Pauses& records, std::size_t last) {
  bool clean = true;
  for (std::size_t i = last + 1; i-- > 0;) {
    auto& record = records[i];
    if (!record.paused) {
      auto paused = co_await pause(state, record);
      if (!paused) {
        clean = false;
        continue;
      }
    }
    auto resumed = co_await resume(state, record);
    if (!resumed) clean = false;
  }
  co_return clean;
}

}  // namespace

ApiError visual_assets_handoff_recovery_required() {
  return ApiError::make(503, "visual_assets_bridge_recovery_required",
                        "Bridge replacement did not complete. The old bridge remains registered. Finish any pending "
                        "terminal or revoke operation, then retry this registration to recover the handoff.");
}

boost::asio::awaitable<std::expected<void, ApiError>> hand_off_visual_assets(const ServerState& state,
                                                                             VisualAssetsHandoffPhase& phase,
                                                                             std::uint64_t new_generation) {
  // Gathering: the gates stay held until the records go out of scope, on
  // every way out.
  Pauses records;
  for (const auto interaction : state.capabilities.sessions->interactions()) {
    auto gate = completion_asset_gate(state, interaction);
    auto held = co_await gate->mutex.lock();
    records.push_back(VisualAssetsHandoffPause{
        .interaction = interaction,
        .gate = std::move(gate),
        .held = std::move(held),
        .barrier_id = fmt::format("bridge-{}-{}", new_generation, interaction.value()),
        .paused = false,
    });
  }

  // Pausing, at the service still registered.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto paused = co_await pause(state, records[i]);
    if (paused) continue;
    // Once an unfinished hand-off has cut an authority over, a resume would
    // tell the old service that change never happened: the pauses stay
    // until a registration completes.
    if (phase.authority_moved) co_return std::unexpected(visual_assets_handoff_recovery_required());
    const bool undone = co_await roll_back(state, records, i);
    // After a former hand-off that was left unfinished only a completed
    // registration recovers, however cleanly these pauses were lifted.
    if (!undone || phase.recovery_required) {
      co_return std::unexpected(visual_assets_handoff_recovery_required());
    }
    co_return std::unexpected(std::move(paused.error()));
  }

  // Cut-over. Once it has begun the registration can only be retried, so
  // the flag is set. A failure before any authority moved lifts every
  // pause, since nothing else would; after one moved, every interaction
  // stays paused at the old service for the retry to hand over.
  phase.recovery_required = true;
  for (const auto& record : records) {
    auto cut = co_await graph::cutover_completion_authority(state.database, record.interaction);
    if (!cut) {
      // The answer is the same whatever the resumes give.
      if (!phase.authority_moved) co_await roll_back(state, records, records.size() - 1);
      co_return std::unexpected(visual_assets_handoff_recovery_required());
    }
    phase.authority_moved = true;
  }

  // Clean-up: the moved interactions start afresh at the new service.
  for (const auto& record : records) {
    state.capabilities.sessions->drop_interaction(record.interaction);
    state.visual_assets.gates->forget(record.interaction);
    state.previews.drafts->forget(record.interaction);
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace vostrek::graph_server
