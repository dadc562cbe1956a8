#pragma once
// Text-candidate discovery on the engine: the candidates travel as one list
// parameter and are scored by one read-only statement built for the
// phrase; nothing is stored. Runs on the store's worker.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "graph/query/candidates.h"
#include "graph/query/error.h"
#include "graph_server/search_index/chained_error.h"
#include "graph_server/search_index/value.h"

namespace lbug::main {
class Connection;
}

namespace vostrek::graph_server::search_index {

// Keeps the candidates holding every white-space separated word of the
// lower-cased phrase in their name, aliases or other text, best score
// first, ties by id; at most `limit`. No candidates: no statement runs.
[[nodiscard]] std::expected<std::vector<graph::TextCandidate>, ChainedError> discover_candidates(
    lbug::main::Connection& connection, const std::vector<graph::TextCandidate>& candidates, std::string_view phrase,
    std::uint64_t limit);

// What execution reports when a result value does not normalise: the code
// and sentence of the failure's kind at "result"; the detail stays in the
// log.
graph::QueryError normalization_failure(const value::NormalizeFailure& failure);

}  // namespace vostrek::graph_server::search_index
