#pragma once
// One accepted turn of a thread, as a run is told its history.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json/shape.h"

namespace vostrek::app_server::product {

struct ThreadHistoryEntry {
  std::int64_t interaction_node_id = 0;
  std::optional<std::int64_t> response_layer_id;  // left out when absent

  friend bool operator==(const ThreadHistoryEntry&, const ThreadHistoryEntry&) = default;
};

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::ThreadHistoryEntry> {
  using T = app_server::product::ThreadHistoryEntry;
  static constexpr std::string_view name = "ThreadHistoryEntry";
  static constexpr auto members = json::members(json::required("interactionNodeId", &T::interaction_node_id),
                                                json::optional("responseLayerId", &T::response_layer_id, json::omit));
};

}  // namespace vostrek::json
