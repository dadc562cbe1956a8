/*
 * Converts live answers to and from their stored JSON text and narrows a receipt to its historical
 * form. Both directions use the JSON shapes in the header, so changing a member name there changes
 * what stored receipts must contain.
 */
#include "graph/model/live_answer.h"

#include <utility>

#include "support/json/record.h"

namespace vostrek::graph {

HistoricalAnswer HistoricalAnswer::from(LiveAnswer answer) {
  return HistoricalAnswer{.sequence = answer.sequence,
                          .occurrence = answer.occurrence,
                          .question = std::move(answer.question),
                          .value = std::move(answer.value)};
}

GraphError live_answers::refused(std::string_view code, std::string_view message) {
  return GraphError::validation(code, "liveAnswer", message);
}

std::string live_answers::encode(const LiveAnswer& answer) { return json::write_text(answer); }

std::string live_answers::encode(const LiveAnswerRequest& request) { return json::write_text(request); }

GraphResult<LiveAnswer> live_answers::decode(std::string_view receipt_json) {
  auto answer = json::read_text<LiveAnswer>(receipt_json);
  // The parser's own error is dropped, and a bad stored record becomes Internal.
  if (!answer) return std::unexpected(GraphError::internal("invalid live answer record"));
  return std::move(*answer);
}

}  // namespace vostrek::graph
