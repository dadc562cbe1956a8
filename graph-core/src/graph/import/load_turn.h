#pragma once
// Reads one staged turn back by its position, on the caller's connection and
// inside the caller's transaction.
#include <cstdint>
#include <string_view>

#include "graph/error.h"
#include "graph/model/imported.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::import {

// No row at that position: Storage (the query returned no row); a stored
// text that no longer reads: Internal with the reader's message.
[[nodiscard]] GraphResult<ImportedTurn> load_turn(sqlite::Session& connection, std::string_view import_id,
                                                  std::int64_t position);

}  // namespace vostrek::graph::import
