#pragma once
// The body of POST "/api/control/accepted-closures": the interaction roots
// to read together, in the order their closures are answered. Unknown
// members are refused; the one-element array form is accepted.
#include <string_view>
#include <vector>

#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct AcceptedClosuresRequest {
  // Duplicates and an empty list are read; the count is checked after the
  // token.
  std::vector<graph::NodeId> interaction_node_ids;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::AcceptedClosuresRequest> {
  using T = graph_server::AcceptedClosuresRequest;
  static constexpr std::string_view name = "AcceptedClosuresRequest";
  static constexpr auto members = json::members(json::required("interactionNodeIds", &T::interaction_node_ids));
  static constexpr auto unknown = json::Unknown::refuse;
};

}  // namespace vostrek::json
