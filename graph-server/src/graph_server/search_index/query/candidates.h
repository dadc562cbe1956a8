#pragma once
// Text-candidate discovery on the engine: the candidates of a call travel as
// one list parameter and are scored by one read-only statement built for the
// phrase; resident candidates are taken into a table once and scored there
// by the same terms. Runs on the store's worker.
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/query/candidates.h"
#include "graph/query/error.h"
#include "graph/search_index.h"
#include "graph_server/search_index/chained_error.h"
#include "graph_server/search_index/value.h"

namespace lbug::main {
class Connection;
}

namespace vostrek::graph_server::search_index {

// Resident candidates as a store holds them: the table's rows in list
// order, and the records they stand for.
struct ResidentTable {
  graph::ResidentCandidates candidates;
  // Of two candidates with one id, the later.
  std::unordered_map<std::string_view, const graph::TextCandidate*> by_id;
};

// Creates the table "ResidentCandidate" on a store that has none and fills
// it with the candidates (each as the engine record of the list
// parameter), in one transaction.
[[nodiscard]] std::expected<std::shared_ptr<const ResidentTable>, ChainedError> load_resident_candidates(
    lbug::main::Connection& connection, graph::ResidentCandidates candidates);

// Keeps the candidates holding every white-space separated word of the
// lower-cased phrase in their name, aliases or other text, best score
// first, ties by id; at most `limit`. The resident ones (none when null)
// rank as if they led the list; a statement runs only for a side that has
// candidates.
[[nodiscard]] std::expected<std::vector<graph::TextCandidate>, ChainedError> discover_candidates(
    lbug::main::Connection& connection, const ResidentTable* resident,
    const std::vector<graph::TextCandidate>& candidates, std::string_view phrase, std::uint64_t limit);

// What execution reports when a result value does not normalise: the code
// and sentence of the failure's kind at "result"; the detail stays in the
// log.
graph::QueryError normalization_failure(const value::NormalizeFailure& failure);

}  // namespace vostrek::graph_server::search_index
