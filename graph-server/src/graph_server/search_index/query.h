#pragma once
// Text-candidate discovery on the engine: the candidates travel as one list
// parameter and are scored by one read-only statement built for the
// phrase; nothing is stored. Runs on the store's worker.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "graph/query/candidates.h"
#include "graph_server/search_index/chained_error.h"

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

}  // namespace vostrek::graph_server::search_index
