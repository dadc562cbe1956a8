#pragma once
// Query text to a plan: one pass of a tokenizer, then recursive descent.
// Syntax failures end the parse at once; plan failures are kept (the first
// one) and reported once the whole text has parsed.
#include <expected>
#include <string_view>

#include "graph/query/error.h"
#include "graph/query/limits.h"
#include "graph/query/plan.h"

namespace vostrek::graph {

// Pure; the plan comes back with no parameter descriptors.
[[nodiscard]] std::expected<QueryPlan, QueryError> parse(std::string_view query, const QueryLimits& limits);

}  // namespace vostrek::graph
