#pragma once
// The bodies of the routes that move a completion's current: a transition
// (from the graph side or from trusted control), a receipt lookup, and the
// submission of a completion. The answers are the core's receipt and
// completion output.
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::graph_server {

// POST "/api/graph/current/transitions" and
// POST "/api/control/interactions/{id}/current/transitions".
struct CurrentTransitionRequest {
  std::uint64_t expected_revision = 0;
  std::string operation_key;
  graph::CurrentTransition transition;
};

// POST "/api/control/interactions/{id}/current/receipts".
struct CurrentReceiptRequest {
  std::string operation_key;
  // Compared byte for byte with the stored digest; its form is not checked.
  std::string request_digest;
};

// POST "/api/graph/submit".
struct CompleteRequest {
  graph::NodeId node_id;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::CurrentTransitionRequest> {
  using T = graph_server::CurrentTransitionRequest;
  static constexpr std::string_view name = "CurrentTransitionRequest";
  static constexpr auto members =
      json::members(json::required("expectedRevision", &T::expected_revision),
                    json::required("operationKey", &T::operation_key), json::required("transition", &T::transition));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::CurrentReceiptRequest> {
  using T = graph_server::CurrentReceiptRequest;
  static constexpr std::string_view name = "CurrentReceiptRequest";
  static constexpr auto members = json::members(json::required("operationKey", &T::operation_key),
                                                json::required("requestDigest", &T::request_digest));
  static constexpr auto unknown = Unknown::refuse;
};

// Members it does not know are ignored: an agent may send more.
template <>
struct Shape<graph_server::CompleteRequest> {
  using T = graph_server::CompleteRequest;
  static constexpr std::string_view name = "CompleteRequest";
  static constexpr auto members = json::members(json::required("nodeId", &T::node_id));
};

}  // namespace vostrek::json
