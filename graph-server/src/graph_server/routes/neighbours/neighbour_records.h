#pragma once
// The answers and query strings of the graph reads that walk around what
// an agent is looking at: neighbours, an action's invocations, the
// thread's history and one interaction's input with its live answers.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/model/invocation.h"
#include "graph/model/node.h"
#include "support/http/extract.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct NeighborsAnswer {
  std::vector<graph::GraphNode> nodes;
};

struct ActionInvocationsAnswer {
  std::vector<graph::GraphInvocation> invocations;
};

// GET "/api/graph/history": both members optional; the limit's default is
// the handler's.
struct HistoryQuery {
  std::optional<std::int64_t> before_node_id;
  std::optional<std::uint64_t> limit;
};

// GET "/api/graph/nodes/{id}/input".
struct HistoricalInputQuery {
  std::int64_t after_answer_sequence = 0;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::NeighborsAnswer> {
  using T = graph_server::NeighborsAnswer;
  static constexpr std::string_view name = "NeighborsAnswer";
  static constexpr auto members = json::members(json::required("nodes", &T::nodes));
};

template <>
struct Shape<graph_server::ActionInvocationsAnswer> {
  using T = graph_server::ActionInvocationsAnswer;
  static constexpr std::string_view name = "ActionInvocationsAnswer";
  static constexpr auto members = json::members(json::required("invocations", &T::invocations));
};

}  // namespace vostrek::json

namespace vostrek::http {

template <>
struct QueryShape<graph_server::HistoryQuery> {
  using T = graph_server::HistoryQuery;
  static constexpr auto fields =
      http::query_fields(http::query_field("beforeNodeId", &T::before_node_id), http::query_field("limit", &T::limit));
};

template <>
struct QueryShape<graph_server::HistoricalInputQuery> {
  using T = graph_server::HistoricalInputQuery;
  static constexpr auto fields =
      http::query_fields(http::query_field("afterAnswerSequence", &T::after_answer_sequence));
};

}  // namespace vostrek::http
