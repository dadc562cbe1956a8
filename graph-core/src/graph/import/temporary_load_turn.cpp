// TEMPORARY: stands in for the turn loader until it is merged.
#include "graph/import/load_turn.h"
#include "graph/storage/sqlite/values.h"
#include "support/json/record.h"

namespace vostrek::graph::import {

// The fetch answers in two layers: a failed query is passed on as it is, while a query that worked
// but found no row becomes a storage error. Text that does not parse becomes an internal error
// that keeps only the parser's message.
GraphResult<ImportedTurn> load_turn(sqlite::Session& connection, std::string_view import_id, std::int64_t position) {
  auto text = storage::fetch_scalar<std::string>(
      connection, "SELECT turn_json FROM graph_import_turns WHERE import_id=?1 AND position=?2", import_id, position);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(GraphError::storage("query returned no rows"));
  auto turn = json::read_text<ImportedTurn>(**text);
  if (!turn) return std::unexpected(GraphError::internal(turn.error().message));
  return std::move(*turn);
}

}  // namespace vostrek::graph::import
