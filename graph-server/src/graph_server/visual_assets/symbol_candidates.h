#pragma once
// The embedded catalog's symbols as discovery candidates.
#include <memory>
#include <vector>

#include "graph/query/candidates.h"

namespace vostrek::graph_server {

// One candidate per catalog record, in catalog order: id "symbol:<name>",
// kind "symbol", the name as icon, the record's words as they are. Built
// once, on first use, and shared read-only for the life of the process, so
// the search index takes them in as its resident candidates.
const std::shared_ptr<const std::vector<graph::TextCandidate>>& symbol_candidates();

}  // namespace vostrek::graph_server
