#pragma once
// Looking a portable id up in one of a finalisation's working maps. A missing
// entry means an earlier phase did not write the row the id names, which the
// stage's validation should have made impossible: the import is refused.
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>

#include "graph/error.h"

namespace vostrek::graph::import {

[[nodiscard]] inline GraphError unmaterialized_portable_id(std::string_view portable_id) {
  return GraphError::internal(fmt::format("imported portable id {} was not materialized", portable_id));
}

template <class Value, class Compare>
[[nodiscard]] GraphResult<Value> lookup_materialized(const std::map<std::string, Value, Compare>& map,
                                                     std::string_view portable_id) {
  auto found = map.find(std::string(portable_id));
  if (found == map.end()) return std::unexpected(unmaterialized_portable_id(portable_id));
  return found->second;
}

}  // namespace vostrek::graph::import
