#pragma once
// What a reader sees when it opens an accepted node to present it anew: the
// node with its current authored detail, the presentation revision a
// replacement must be staged against, and the actions its controls bind.
#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/model/action.h"
#include "graph/model/node.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct NodePresentation {
  // Accepted, or drafts of the reader, of every type but
  // "interaction.context", by id.
  std::vector<GraphAction> actions;
  GraphNode node;
  // 0 while the node was never presented anew.
  std::uint64_t revision = 0;

  friend bool operator==(const NodePresentation&, const NodePresentation&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::NodePresentation> {
  using T = graph::NodePresentation;
  static constexpr std::string_view name = "NodePresentation";
  static constexpr auto members =
      json::members(json::required("actions", &T::actions), json::required("node", &T::node),
                    json::required("revision", &T::revision));
};

}  // namespace vostrek::json
