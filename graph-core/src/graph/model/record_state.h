#pragma once
// Lifecycle of nodes, layers, edges, actions and contexts; the text is both
// the JSON form and the stored form.
#include <string_view>

#include "error.h"

namespace vostrek::graph {

enum class RecordState { draft, accepted, stopped };

std::string_view to_string(RecordState state);
// Reads a stored state; anything but the three exact texts is Internal
// "unknown record state <text>".
GraphResult<RecordState> parse_record_state(std::string_view text);

}  // namespace vostrek::graph
