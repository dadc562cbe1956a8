#pragma once
// A durable invocation as read back: one call of an invoke action by a
// completion, the child interaction it created, the frozen action and the
// child completion's state. The graph server writes it as a generic JSON
// value, so there its members (and those of the nested records) come out in
// key order.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct GraphInvocation {
  std::int64_t id = 0;
  std::string invocation_key;
  NodeId source_completion_id;
  ActionId source_action_id;
  NodeId parent_node_id;
  NodeId child_interaction_node_id;
  nlohmann::json action_snapshot;
  CompletionState state;

  friend bool operator==(const GraphInvocation&, const GraphInvocation&) = default;
};

// The record as a generic value (object members in key order).
nlohmann::json to_value(const GraphInvocation& invocation);

}  // namespace vostrek::graph

namespace vostrek::json {

// Members in the record's own order, which the app server writes and reads
// positionally; the graph server's generic value sorts them by key.
template <>
struct Shape<graph::GraphInvocation> {
  using T = graph::GraphInvocation;
  static constexpr std::string_view name = "GraphInvocation";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("invocationKey", &T::invocation_key),
      json::required("sourceCompletionId", &T::source_completion_id),
      json::required("sourceActionId", &T::source_action_id), json::required("parentNodeId", &T::parent_node_id),
      json::required("childInteractionNodeId", &T::child_interaction_node_id),
      json::required("actionSnapshot", &T::action_snapshot), json::required("state", &T::state));
};

}  // namespace vostrek::json
