#pragma once
// The embedded catalog's symbols as discovery candidates.
#include <vector>

#include "graph/query/candidates.h"

namespace vostrek::graph_server {

// One candidate per catalog record, in catalog order: id "symbol:<name>",
// kind "symbol", the name as icon, the record's words as they are. Built
// once, on first use, and shared read-only.
const std::vector<graph::TextCandidate>& symbol_candidates();

}  // namespace vostrek::graph_server
