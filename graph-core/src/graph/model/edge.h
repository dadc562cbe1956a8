#pragma once
// Edges: undirected links between two nodes of a conversation. An agent
// submits an `EdgeDraft`; the store keeps the pair lower id first and every
// read gives it back as a `GraphEdge`.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/record_state.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct EdgeDraft {
  std::string client_key;
  std::array<NodeId, 2> endpoints;

  // The endpoint pair, lower id first. Fails with "required" on a blank
  // client key, then with "self_edge" when both ends name the same node.
  [[nodiscard]] GraphResult<std::pair<NodeId, NodeId>> validate() const;
};

struct GraphEdge {
  EdgeId id;
  std::array<NodeId, 2> endpoints;  // lower id first
  RecordState state = RecordState::draft;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::EdgeDraft> {
  static constexpr std::string_view name = "EdgeDraft";
  static constexpr auto members = json::members(json::required("clientKey", &graph::EdgeDraft::client_key),
                                                json::required("endpoints", &graph::EdgeDraft::endpoints));
};

template <>
struct Shape<graph::GraphEdge> {
  static constexpr std::string_view name = "GraphEdge";
  static constexpr auto members = json::members(json::required("id", &graph::GraphEdge::id),
                                                json::required("endpoints", &graph::GraphEdge::endpoints),
                                                json::required("state", &graph::GraphEdge::state));
};

}  // namespace vostrek::json
