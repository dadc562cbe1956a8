#pragma once
// One RETURN expression or WHERE predicate as a Cypher fragment over the
// index schema, and the small walkers over expressions that the statement
// lowering needs. The plan's bindings already carry their "vostrek_user_"
// prefix when these are called.
//
// Two things make a fragment differ from the query text: CONTAINS "order"
// is stored as member_order, and some properties hold a placeholder when
// the record has no value (CONTAINS x and y, a navigation's icon,
// description and source layer, a Layer's layout version). Every fragment
// that reads one of those consults its presence condition, so a missing
// value reads as null and never matches. Where a RETURN reads one, a
// condition that is a stored flag is written compared with true: the
// engine evaluates a CASE on a bare boolean property wrongly.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/query/plan.h"

namespace vostrek::graph_server::search_index::query {

// What every name the query wrote is prefixed with before it reaches the
// engine.
inline constexpr std::string_view user_prefix = "vostrek_user_";

// EXPANDS and REFERENCES: the relationships that carry navigation values.
inline bool is_navigation(graph::RelationshipType type) {
  return type == graph::RelationshipType::expands || type == graph::RelationshipType::references;
}

// "{binding}.{property}", "order" of a CONTAINS relationship as member_order.
std::string physical_reference(const std::vector<graph::PatternPart>& parts, const graph::PropertyRef& ref);
// What tells a stored value from a placeholder, when the property has one.
std::optional<std::string> presence_expression(const std::vector<graph::PatternPart>& parts,
                                               const graph::PropertyRef& ref);

std::string lower_expression(const graph::QueryPlan& plan, const graph::Expression& expression);

// Bindings that take another's place in the predicate's property
// reference; a binding it does not name stays.
using BindingMapping = std::map<std::string, std::string, std::less<>>;
std::string predicate_condition(const graph::QueryPlan& plan, const graph::Predicate& predicate,
                                const BindingMapping& mapping = {});

// Prefixes every binding the expression names; parameters stay as written.
void rename_expression_bindings(graph::Expression& expression);
// Adds the name of every parameter the expression uses.
void collect_expression_parameters(const graph::Expression& expression, std::set<std::string>& names);

}  // namespace vostrek::graph_server::search_index::query
