#pragma once
// The answer of POST "/api/graph/edges"; its body is the core's EdgeDraft.
#include <string_view>

#include "graph/model/edge.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct EdgeAnswer {
  graph::GraphEdge edge;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::EdgeAnswer> {
  static constexpr std::string_view name = "EdgeAnswer";
  static constexpr auto members = json::members(json::required("edge", &graph_server::EdgeAnswer::edge));
};

}  // namespace vostrek::json
