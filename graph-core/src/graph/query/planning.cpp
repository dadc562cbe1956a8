/*
 * Turns query text and its supplied parameters into a plan, stopping at the first error. The names
 * are checked, the text is parsed, and a type descriptor for each supplied value goes into the
 * plan. Type checks on comparisons, returned columns and LIMIT follow, gathering the names the
 * query uses in one shared set, which is compared with the supplied names at the end.
 */
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "graph/query/parser/parser.h"
#include "graph/query/request.h"
#include "graph/query/types.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

std::expected<QueryPlan, QueryError> plan_query_fields_after_version(std::string_view query,
                                                                     const QueryParameters& parameters,
                                                                     const QueryLimits& limits) {
  if (text::is_blank(query)) {
    return std::unexpected(QueryError::make(QueryCode::invalid_request, "query", "a request needs a query"));
  }
  // Names before the text: a bad name is reported even for a broken query.
  for (const auto& [name, value] : parameters) {
    if (!ascii_identifier(name)) {
      return std::unexpected(QueryError::make(QueryCode::invalid_request, "parameters",
                                              fmt::format("`{}` is not an ASCII identifier", name)));
    }
  }
  auto plan = parse(query, limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Unused parameters are described too.
  for (const auto& [name, value] : parameters) {
    auto descriptor = tagged_descriptor(name, value);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    // Must come before the columns are typed: validate_expression_types looks parameters up here
    // and treats an absent one as untyped.
    plan->parameters.emplace(name, std::move(*descriptor));
  }

  std::set<std::string> used;
  if (auto checked = check_parameter_types::comparisons(*plan, parameters, used); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  for (std::size_t i = 0; i < plan->projection.columns.size(); ++i) {
    const Expression& expression = plan->projection.columns[i].expression;
    collect_parameters(expression, used);
    // Only an error matters here; the type itself is dropped.
    auto typed = validate_expression_types(expression, *plan, fmt::format("query.return[{}]", i));
    if (!typed) return std::unexpected(std::move(typed.error()));
  }
  if (auto checked = check_parameter_types::limit(*plan, parameters, limits, used); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The set is sorted, so if `$b` and `$a` are both missing at this point, `a` is reported.
  for (const std::string& name : used) {
    if (!parameters.contains(name)) return std::unexpected(unsupplied_parameter(name));
  }
  return std::move(*plan);
}

}  // namespace vostrek::graph
