/*
 * Checks a submitted edge, the key before the endpoints, and returns the endpoints in ascending id
 * order, so that A-B and B-A give the same pair. The draft keeps its own order.
 */
#include "graph/model/edge.h"

namespace vostrek::graph {

GraphResult<std::pair<NodeId, NodeId>> EdgeDraft::validate() const {
  if (auto key = require_nonempty(client_key, "clientKey"); !key) return std::unexpected(std::move(key.error()));
  const auto [first, second] = endpoints;
  if (first == second) {
    return std::unexpected(GraphError::validation("self_edge", "endpoints",
                                                  "An edge must connect two different nodes. Choose a second node."));
  }
  return first < second ? std::pair{first, second} : std::pair{second, first};
}

}  // namespace vostrek::graph
