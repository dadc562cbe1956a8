#pragma once
// The personal presentation version an interaction is pinned to: the
// version's key, its interaction node and root layer on the graph server.
#include <cstdint>
#include <string>

namespace vostrek::app_server::product {

struct PersonalPresentationPin {
  std::string version_key;
  std::int64_t version_interaction_node_id = 0;
  std::int64_t root_layer_id = 0;

  friend bool operator==(const PersonalPresentationPin&, const PersonalPresentationPin&) = default;
};

}  // namespace vostrek::app_server::product
