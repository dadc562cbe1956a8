#pragma once
// Tagged parameter values and type descriptors: checking what a request
// supplies, typing what a query returns, and matching the two where a query
// compares a property with a parameter or limits its rows by one.
//
// Every parameter check takes the name of the top-level parameter; its
// errors sit at "parameters.<name>" however deep the fault lies.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/query/error.h"
#include "graph/query/limits.h"
#include "graph/query/plan.h"
#include "graph/query/request.h"

namespace vostrek::graph {

// The descriptor of a tagged value ({"kind": ...}), once the value is valid.
[[nodiscard]] std::expected<nlohmann::json, QueryError> tagged_descriptor(std::string_view parameter,
                                                                          const nlohmann::json& value);

// A complete descriptor names every nested type; members beyond those are
// not looked at here (but count when descriptors are compared).
[[nodiscard]] std::expected<void, QueryError> validate_descriptor(std::string_view parameter,
                                                                  const nlohmann::json& descriptor);

// A "node", "layer", "relationship" or "path" value (`type` is one of these).
[[nodiscard]] std::expected<void, QueryError> validate_graph_value(std::string_view parameter, std::string_view type,
                                                                   const nlohmann::json& value);

// A graph value's "properties" member; null when the member is absent.
[[nodiscard]] std::expected<void, QueryError> validate_wire_fields(std::string_view parameter,
                                                                   const nlohmann::json* properties);

// "<prefix>:<non-zero canonical decimal>".
[[nodiscard]] std::expected<void, QueryError> validate_public_identity(std::string_view parameter,
                                                                       std::string_view identity,
                                                                       std::string_view prefix);

// Digits without sign or leading zero, at most the largest signed 64-bit
// value; "0" only when zero is allowed.
[[nodiscard]] bool canonical_decimal(std::string_view text, bool zero_allowed) noexcept;

// An ASCII letter or "_", then ASCII letters, digits or "_".
[[nodiscard]] bool ascii_identifier(std::string_view text) noexcept;

// "string", "integer" or "float" for a property the checks can type; the
// first pattern part that binds the name as a node or relationship decides.
[[nodiscard]] std::optional<std::string_view> property_type(const std::vector<PatternPart>& parts,
                                                            const PropertyRef& property) noexcept;

// Adds every parameter the expression reads, through lists, records and
// aggregate arguments.
void collect_parameters(const Expression& expression, std::set<std::string>& names);

// The type of a RETURN expression, none when it cannot be known before the
// query runs. `path` is the item's "query.return[i]". Aggregates take the
// types their engine values have: count an integer, avg a float, collect a
// list of its argument, min/max/sum their argument.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, QueryError> validate_expression_types(
    const Expression& expression, const QueryPlan& plan, std::string_view path);

// The checks of a plan's uses of parameters against what the request
// supplies. Planning runs them around the typing of the RETURN items, so
// they are two calls; each marks the parameters it sees in `used`.
namespace check_parameter_types {

// Each WHERE comparison whose property has a contract type needs a supplied
// parameter of exactly that type.
[[nodiscard]] std::expected<void, QueryError> comparisons(const QueryPlan& plan, const QueryParameters& parameters,
                                                          std::set<std::string>& used);

// A LIMIT parameter is a tagged integer from 0 to the largest LIMIT.
[[nodiscard]] std::expected<void, QueryError> limit(const QueryPlan& plan, const QueryParameters& parameters,
                                                    const QueryLimits& limits, std::set<std::string>& used);

}  // namespace check_parameter_types

// "the query uses $<name> but the request does not supply it".
[[nodiscard]] QueryError unsupplied_parameter(std::string_view name);

}  // namespace vostrek::graph
