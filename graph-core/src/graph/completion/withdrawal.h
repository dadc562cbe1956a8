#pragma once
// Taking accepted graphs out of the search index again, on the open write
// transaction of a removal that holds the target's write order and the
// publication guard. The order of the two stores is that of a publication:
// the index write and its commit, the revision recorded in SQLite, then the
// SQLite commit and the confirmation (GraphDatabase::commit_indexed_write).
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/search_deadline.h"
#include "graph/search_index.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphDatabase;

namespace completion {

// "sha256:" + hex of the compact JSON ["remove", [publication, ...]].
[[nodiscard]] GraphResult<std::string> removal_identity(const std::vector<AcceptedGraphPublication>& publications);

// Removes the publications through one index write of the target at its
// next revision and records the committed revision inside the open
// transaction; every index call is bounded by `deadline`. The caller commits.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> remove_from_index_and_record(
    SearchTarget target, std::vector<AcceptedGraphPublication> publications, const GraphDatabase& database,
    sqlite::Session& transaction, SearchDeadline deadline);

}  // namespace completion
}  // namespace vostrek::graph
