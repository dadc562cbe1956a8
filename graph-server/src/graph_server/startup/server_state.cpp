/*
 * Builds a complete server state and derives changed ones by consuming the old value. `create`
 * makes a new object for each shared handle outside the search group, which starts empty. The
 * other steps can be called on an rvalue only, replace one part and move the rest on, so they
 * chain. A copy taken before a step keeps its old handles, so these steps belong before copies are
 * handed out.
 */
#include "graph_server/startup/server_state.h"

#include "graph_server/search_index/search_index.h"
#include "support/http/client.h"

namespace vostrek::graph_server {

ServerState ServerState::create(graph::GraphDatabase database, std::string control_token) {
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

ServerState ServerState::with_search_index(std::shared_ptr<graph::SearchIndex> index) && {
  // `index` is copied here and moved on the next line; in the other order the database would get
  // an empty handle.
  database = std::move(database).with_search_index(index);
  search.index = std::move(index);
  // Without this, graph searches could still run on an earlier index that the database no longer
  // publishes to.
  search.queries = nullptr;
  return std::move(*this);
}

ServerState ServerState::with_search_index(std::shared_ptr<search_index::DodovadSearchIndex> index) && {
  // The conversion to the base handle picks the overload above; passing `index` as it is would
  // call this one again without end.
  auto state = std::move(*this).with_search_index(std::shared_ptr<graph::SearchIndex>(index));
  // Set last, because the call above clears it. Both handles now share one object.
  state.search.queries = std::move(index);
  return state;
}

ServerState ServerState::with_draft_preview_limit(std::uint32_t limit) && {
  // A fresh client: no renderer, no cache, no counts.
  previews.drafts = std::make_shared<DraftPreviews>(limit);
  return std::move(*this);
}

ServerState ServerState::with_temporal_features(const graph::TemporalFeatureConfig& features) && {
  temporal_features = features;
  return std::move(*this);
}

}  // namespace vostrek::graph_server
