#pragma once
// Both directions of the engine boundary for values: request parameters
// into engine values, and result values back to what the request sent
// (parameters, record field names, collected lists in the program's order,
// minima and maxima chosen by the program).
#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "graph/query/error.h"
#include "graph/query/plan.h"
#include "graph/query/request.h"

namespace lbug::common {
class LogicalType;
class Value;
}  // namespace lbug::common

namespace vostrek::graph_server::search_index::query {

// Errors are "invalid_request" at "parameters.<name>" of the top-level
// parameter, however deep the fault.
[[nodiscard]] std::expected<lbug::common::Value, graph::QueryError> engine_value(std::string_view name,
                                                                                 const nlohmann::json& tagged);
[[nodiscard]] std::expected<lbug::common::LogicalType, graph::QueryError> logical_type(
    std::string_view name, const nlohmann::json& descriptor);

// Applied to every value of a RETURN column, with that column's expression.
nlohmann::json restore_parameter_values(const graph::QueryPlan& plan, const graph::Expression& expression,
                                        nlohmann::json value, const graph::QueryParameters& parameters);
// Every float zero written as 0.0, however deep.
nlohmann::json canonical_parameter(const nlohmann::json& tagged);
nlohmann::json expression_descriptor(const graph::QueryPlan& plan, const graph::Expression& expression);

}  // namespace vostrek::graph_server::search_index::query
