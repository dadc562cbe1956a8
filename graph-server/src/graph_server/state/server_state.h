#pragma once
// The one value every request handler of the graph server receives, by
// copy. Every member is immutable or a shared handle, so all copies see the
// same sessions, registrations, locks and caches. The foot of the server:
// it includes nothing of the floors above.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "graph/database.h"
#include "graph/model/current.h"

namespace vostrek::http {
class Client;
}

namespace vostrek::graph {
class SearchIndex;
}

namespace vostrek::graph_server::search_index {
class DodovadSearchIndex;
}

namespace vostrek::graph_server {

// Held through shared handles only, so that this header, which every
// handler includes, names them without their headers.
class SessionMap;
class AssetGates;
class DraftPreviews;
struct BridgeSlot;
struct HandoffLock;

// Members are grouped by the family of routes that uses them, so that a new
// family adds one group instead of more flat members.
struct ServerState {
  // Graph capability tokens and what each is bound to.
  struct Capabilities {
    std::shared_ptr<SessionMap> sessions;
  };

  // The registered visual-assets service and what serialises calls to it.
  struct VisualAssets {
    // Each call to the service is limited to this.
    static constexpr std::chrono::seconds timeout{10};

    std::shared_ptr<BridgeSlot> bridge_slot;
    std::shared_ptr<HandoffLock> handoff;
    std::shared_ptr<AssetGates> gates;
    std::shared_ptr<const http::Client> client;
  };

  struct Previews {
    static constexpr std::uint32_t default_draft_limit = 100;

    // Renders and caches draft previews; holds the per-interaction limit.
    std::shared_ptr<DraftPreviews> drafts;
  };

  struct Search {
    // The index that `database` publishes to; none until start-up installs it.
    std::shared_ptr<graph::SearchIndex> index;
    // The same index when it is the engine's, which graph searches run on;
    // none otherwise.
    std::shared_ptr<search_index::DodovadSearchIndex> queries;
  };

  graph::GraphDatabase database;
  std::shared_ptr<const std::string> control_token;
  graph::TemporalFeatureConfig temporal_features;
  Capabilities capabilities;
  VisualAssets visual_assets;
  Previews previews;
  Search search;

  // A state is made, with its sessions, registrations, gates and preview
  // client, by startup/state_setup.h, the floor that knows them all.

  // One index shared by the database and the state.
  ServerState with_search_index(std::shared_ptr<graph::SearchIndex> index) &&;
  // The same, and graph searches run on it.
  ServerState with_search_index(std::shared_ptr<search_index::DodovadSearchIndex> index) &&;
  ServerState with_temporal_features(const graph::TemporalFeatureConfig& features) &&;
};

}  // namespace vostrek::graph_server
