/*
 * Assembles the first server state from a database and a control token, and can exchange its
 * draft-preview client afterwards. The new state owns fresh shared objects, which later copies
 * share. The search group stays empty and is installed by a separate step.
 */
#include "graph_server/startup/state_setup.h"

#include <memory>
#include <utility>

#include "graph_server/state/asset_gates.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/session_map.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "support/http/client.h"

namespace vostrek::graph_server {

ServerState make_server_state(graph::GraphDatabase database, std::string control_token) {
  return ServerState{
      .database = std::move(database),
      .control_token = std::make_shared<const std::string>(std::move(control_token)),
      .temporal_features = graph::TemporalFeatureConfig{},
      .capabilities = {.sessions = std::make_shared<SessionMap>()},
      .visual_assets = {.bridge_slot = std::make_shared<BridgeSlot>(),
                        .handoff = std::make_shared<HandoffLock>(),
                        .gates = std::make_shared<AssetGates>(),
                        .client = std::make_shared<const http::Client>()},
      .previews = {.drafts = std::make_shared<DraftPreviews>()},
      .search = {},
  };
}

// Works on its own value: a caller that passes a copy keeps its old preview client, while
// sessions, gates and locks stay shared between both states.
ServerState with_draft_preview_limit(ServerState state, std::uint32_t limit) {
  // A fresh client: no renderer, no cache, no counts.
  state.previews.drafts = std::make_shared<DraftPreviews>(limit);
  return state;
}

}  // namespace vostrek::graph_server
