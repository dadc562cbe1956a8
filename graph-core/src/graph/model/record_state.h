#pragma once
// Lifecycle of nodes, layers, edges, actions and contexts; the text is both
// the JSON form and the stored form.
#include <string_view>

#include "graph/error.h"
#include "support/json/enum.h"

namespace vostrek::graph {

enum class RecordState { draft, accepted, stopped };

std::string_view to_string(RecordState state);
// Reads a stored state; anything but the three exact texts is Internal
// "unknown record state <text>".
[[nodiscard]] GraphResult<RecordState> parse_record_state(std::string_view text);

}  // namespace vostrek::graph

template <>
struct vostrek::json::Enum<vostrek::graph::RecordState> {
  static constexpr std::pair<std::string_view, vostrek::graph::RecordState> values[] = {
      {"draft", vostrek::graph::RecordState::draft},
      {"accepted", vostrek::graph::RecordState::accepted},
      {"stopped", vostrek::graph::RecordState::stopped}};
};
