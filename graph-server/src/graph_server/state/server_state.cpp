/*
 * Derives a changed server state from an expiring one, either with another search index or with
 * other temporal features, and moves the remaining members on unchanged.
 */
#include "graph_server/state/server_state.h"

#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server {

ServerState ServerState::with_search_index(std::shared_ptr<graph::SearchIndex> index) && {
  // Copy first, move second: the database and the state must end up with the same index.
  database = std::move(database).with_search_index(index);
  search.index = std::move(index);
  search.queries = nullptr;
  return std::move(*this);
}

ServerState ServerState::with_search_index(std::shared_ptr<search_index::DodovadSearchIndex> index) && {
  auto state = std::move(*this).with_search_index(std::shared_ptr<graph::SearchIndex>(index));
  // Must follow the base overload, which resets `queries` to null.
  state.search.queries = std::move(index);
  return state;
}

ServerState ServerState::with_temporal_features(const graph::TemporalFeatureConfig& features) && {
  temporal_features = features;
  return std::move(*this);
}

}  // namespace vostrek::graph_server
