#pragma once
// Both directions of the engine boundary for values: request parameters
// into engine values, and result values back to what the request sent
// (parameters, record field names, collected lists in the program's order,
// minima and maxima chosen by the program).
#include <cstddef>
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

// A value the engine only carries into a RETURN column: the program puts
// the request's own value back (`restore_parameter_values`), so the engine
// needs its type and whether it is null, not its content. Texts, lists and
// records become empty ones of the same type; every other value stays.
[[nodiscard]] lbug::common::Value carried_stand_in(const lbug::common::Value& value);
// The bytes of text a value holds, its elements' and fields' included.
[[nodiscard]] std::size_t carried_bytes(const lbug::common::Value& value);

// Applied to every value of a RETURN column, with that column's expression.
nlohmann::json restore_parameter_values(const graph::QueryPlan& plan, const graph::Expression& expression,
                                        nlohmann::json value, const graph::QueryParameters& parameters);
// Every float zero written as 0.0, however deep.
nlohmann::json canonical_parameter(const nlohmann::json& tagged);
nlohmann::json expression_descriptor(const graph::QueryPlan& plan, const graph::Expression& expression);

}  // namespace vostrek::graph_server::search_index::query
