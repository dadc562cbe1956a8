#include "graph/model/imported.h"

#include <utility>

#include "graph/model/accepted_graph.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph {

namespace {

// The line and column stay in the message; a stored text has no member path
// worth showing.
template <class T>
GraphResult<T> read_stored(std::string_view text) {
  auto record = json::read_text<T>(text);
  if (!record) return std::unexpected(GraphError::internal(record.error().message_with_position()));
  return std::move(*record);
}

}  // namespace

ImportedInputRejection ImportedInputRejection::make(std::string_view code, std::string_view path,
                                                    std::string_view message) {
  return ImportedInputRejection{std::string(code), std::string(path), std::string(message)};
}

GraphResult<ImportedTurn> read_stored_turn(std::string_view text) { return read_stored<ImportedTurn>(text); }

GraphResult<std::vector<ImportedAction>> read_stored_actions(std::string_view text) {
  return read_stored<std::vector<ImportedAction>>(text);
}

GraphResult<std::vector<nlohmann::json>> read_stored_inert_invocations(std::string_view text) {
  return read_stored<std::vector<nlohmann::json>>(text);
}

nlohmann::json receipt_value(const ImportedConversationReceipt& receipt) { return json::to_value(receipt); }

namespace imported {

// Checked with the output's own reader (its node id must be positive), then
// kept as given.
bool read_output(json::Reader& in, nlohmann::json& out) {
  const json::Reader::Mark start = in.mark();
  CompletionOutput output;
  if (!json::read(in, output)) return false;
  in.restore(start);
  return in.read_any(out);
}

void write_output(json::Writer& out, const nlohmann::json& output) { json::write(out, output); }

}  // namespace imported

}  // namespace vostrek::graph
