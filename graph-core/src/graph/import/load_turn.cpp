/*
 * Fetches a staged turn's text from the store and parses it into a record.
 */
#include "graph/import/load_turn.h"

#include <utility>

#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/import_stages.h"

namespace vostrek::graph::import {

GraphResult<ImportedTurn> load_turn(sqlite::Session& connection, std::string_view import_id, std::int64_t position) {
  auto text = storage::import_stages::turn_json(connection, import_id, position);
  if (!text) return std::unexpected(std::move(text.error()));
  // The query itself worked but found no row; that empty result becomes a storage error here.
  if (!*text) return std::unexpected(storage::storage_error(sqlite::SqliteError::column("Query returned no rows")));
  return read_stored_turn(**text);
}

}  // namespace vostrek::graph::import
