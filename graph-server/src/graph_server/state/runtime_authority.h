#pragma once
// What a bound graph capability token stands for.
#include <cstdint>

#include "graph/model/ids.h"

namespace vostrek::graph_server {

enum class GraphSearchCapability { disabled, query_v1 };
enum class GraphPreviewCapability { disabled, enabled };

// The rights of a graph token beyond authoring.
struct GraphCapabilityProfile {
  GraphSearchCapability search = GraphSearchCapability::query_v1;
  GraphPreviewCapability preview = GraphPreviewCapability::disabled;

  friend bool operator==(const GraphCapabilityProfile&, const GraphCapabilityProfile&) = default;
};

struct RuntimeAuthority {
  graph::NodeId interaction;
  // The completion's epoch when the token was bound; the graph core compares
  // it with the stored one, so a later rebinding or revocation wins.
  std::uint64_t authority_epoch = 0;
  GraphCapabilityProfile profile;

  friend bool operator==(const RuntimeAuthority&, const RuntimeAuthority&) = default;
};

}  // namespace vostrek::graph_server
