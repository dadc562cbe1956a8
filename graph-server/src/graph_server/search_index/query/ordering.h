#pragma once
// The one total order over tagged values, and the order and DISTINCT of
// result rows: the engine never orders or de-duplicates a query's result.
#include <compare>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/query/plan.h"

namespace vostrek::graph_server::search_index::query {

struct NormalizedRow {
  // One tagged value per output column.
  std::vector<nlohmann::json> values;
  // Public ids of the matched elements in pattern order; empty when the
  // query aggregates.
  std::vector<std::string> identities;
  // The statement row it was made from; the order never reads it.
  std::size_t source = 0;
};

// 0 "null" ... 10 "record", 11 anything else.
int type_rank(const nlohmann::json& value) noexcept;
std::weak_ordering compare_values(const nlohmann::json& a, const nlohmann::json& b);
std::weak_ordering compare_fields(const nlohmann::json& a, const nlohmann::json& b);
std::weak_ordering compare_value_arrays(const nlohmann::json& a, const nlohmann::json& b);
std::weak_ordering compare_paths(const nlohmann::json& a, const nlohmann::json& b);

// Stable: ORDER BY items, then every visible value, then the row length,
// then the identities.
void order_rows(const graph::QueryPlan& plan, std::vector<NormalizedRow>& rows);
// Stable sort by visible values, then one row of each run of equal ones.
void distinct_rows(std::vector<NormalizedRow>& rows);

}  // namespace vostrek::graph_server::search_index::query
