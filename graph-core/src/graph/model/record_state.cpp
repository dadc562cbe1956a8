/*
 * Maps record states to their stored text and back; both directions must change together with the
 * JSON table in the header.
 */
#include "graph/model/record_state.h"

namespace vostrek::graph {

std::string_view to_string(RecordState state) {
  switch (state) {
    case RecordState::draft:
      return "draft";
    case RecordState::accepted:
      return "accepted";
    case RecordState::stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators.
  return "draft";
}

GraphResult<RecordState> parse_record_state(std::string_view text) {
  // Matching is exact, so "Draft" is an error.
  if (text == "draft") return RecordState::draft;
  if (text == "accepted") return RecordState::accepted;
  if (text == "stopped") return RecordState::stopped;
  std::string message("unknown record state ");
  message += text;
  return std::unexpected(GraphError::internal(message));
}

}  // namespace vostrek::graph
