#pragma once
// The bodies that prepare a child completion of an invoke action, and the
// answers of the three preparation routes. The user's invocation request
// lives beside the interaction creation records, which share its members.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// Unknown members are refused. A key (null counts as none) asks for a
// durable invocation; without one the child is a recursive completion.
struct PrepareGraphCompletionRequest {
  graph::ActionId action_id;
  std::optional<std::string> invocation_key;
};

// Unknown members are refused; an empty token is read and then not found.
struct PrepareRecursiveCompletionRequest {
  graph::ActionId action_id;
  std::string parent_graph_token;
};

struct PrepareGraphCompletionResponse {
  graph::GraphNode interaction_node;
  std::optional<std::int64_t> invocation_id;  // only for a durable invocation
};

struct PrepareRecursiveCompletionResponse {
  graph::GraphNode node;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::PrepareGraphCompletionRequest> {
  using T = graph_server::PrepareGraphCompletionRequest;
  static constexpr std::string_view name = "PrepareGraphCompletionRequest";
  static constexpr auto members =
      json::members(json::required("actionId", &T::action_id),
                    json::optional("invocationKey", &T::invocation_key, json::may_be_left_off));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::PrepareRecursiveCompletionRequest> {
  using T = graph_server::PrepareRecursiveCompletionRequest;
  static constexpr std::string_view name = "PrepareRecursiveCompletionRequest";
  static constexpr auto members = json::members(json::required("actionId", &T::action_id),
                                                json::required("parentGraphToken", &T::parent_graph_token));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::PrepareGraphCompletionResponse> {
  using T = graph_server::PrepareGraphCompletionResponse;
  static constexpr std::string_view name = "PrepareGraphCompletionResponse";
  static constexpr auto members = json::members(json::required("interactionNode", &T::interaction_node),
                                                json::optional("invocationId", &T::invocation_id, json::omit));
};

template <>
struct Shape<graph_server::PrepareRecursiveCompletionResponse> {
  using T = graph_server::PrepareRecursiveCompletionResponse;
  static constexpr std::string_view name = "PrepareRecursiveCompletionResponse";
  static constexpr auto members = json::members(json::required("node", &T::node));
};

}  // namespace vostrek::json
