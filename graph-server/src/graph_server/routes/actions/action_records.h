#pragma once
// The answer of POST "/api/graph/actions"; its body is the core's
// ActionDraft.
#include <string_view>

#include "graph/model/action.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

struct ActionAnswer {
  graph::GraphAction action;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::ActionAnswer> {
  static constexpr std::string_view name = "ActionAnswer";
  static constexpr auto members = json::members(json::required("action", &graph_server::ActionAnswer::action));
};

}  // namespace vostrek::json
