/*
 * Turns the expressions and predicates of a query plan into Cypher text, and walks expression
 * trees to prefix bindings or gather parameter names. RETURN and WHERE fragments share two
 * lookups, the column to read and the condition that marks a stored value, but a RETURN puts that
 * condition in a CASE while a WHERE joins it with AND. Both lookups find a relationship by its
 * binding in the plan's parts, so parts and expressions must be prefixed alike before any text is
 * made. Parameters appear in the text only as $ names, and nothing is kept between calls.
 */
#include "graph_server/search_index/query/expressions.h"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vostrek::graph_server::search_index::query {

namespace {

using graph::Expression;
using graph::RelationshipType;

// The first relationship of any part that carries the binding; none when
// the binding names a node (or nothing).
const graph::RelationshipPlan* relationship_named(const std::vector<graph::PatternPart>& parts,
                                                  std::string_view binding) {
  for (const auto& part : parts) {
    for (const auto& relationship : part.relationships) {
      // A relationship the query left unnamed has no binding and is skipped, so it can never be
      // mistaken for the one asked for.
      if (relationship.binding && *relationship.binding == binding) return &relationship;
    }
  }
  return nullptr;
}

template <class Items, class Lower>
std::string joined(const Items& items, Lower lower) {
  std::string out;
  bool first = true;
  // Items are lowered strictly from first to last; the record case of lower_expression numbers its
  // fields through a counter and depends on that order. No items give an empty string.
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += lower(item);
  }
  return out;
}

// What tells a stored value from a placeholder; `flag` when the condition
// is a stored boolean property on its own rather than a comparison.
struct Presence {
  std::string condition;
  bool flag = false;
};

// Decides from the binding's kind first, since the same property name can have a placeholder on
// one relationship type and none on another: x has one on CONTAINS but not on EXPANDS. No result
// means the property can be read as it stands.
std::optional<Presence> presence_of(const std::vector<graph::PatternPart>& parts, const graph::PropertyRef& ref) {
  const auto* relationship = relationship_named(parts, ref.binding);
  if (!relationship) {
    // Any binding that is not a named relationship lands here, so the property name alone decides.
    if (ref.property == "layout_version") return Presence{fmt::format("{}.has_layout", ref.binding), true};
    return std::nullopt;
  }
  if (relationship->relationship_type == RelationshipType::contains && (ref.property == "x" || ref.property == "y")) {
    return Presence{fmt::format("{}.has_xy", ref.binding), true};
  }
  if (is_navigation(relationship->relationship_type) &&
      (ref.property == "icon" || ref.property == "description" || ref.property == "source_layer_id")) {
    return Presence{fmt::format("{}.{} <> ''", ref.binding, ref.property), false};
  }
  return std::nullopt;
}

std::string lower_aggregate(const graph::QueryPlan& plan, const Expression::Aggregate& aggregate) {
  if (!aggregate.argument) return "count(*)";
  // The argument is lowered with its own presence CASE inside, so a missing value reaches the
  // aggregate as null and not as its placeholder.
  const auto argument =
      fmt::format("{}{}", aggregate.distinct ? "DISTINCT " : "", lower_expression(plan, *aggregate.argument));
  switch (aggregate.function) {
    case graph::AggregateFunction::min:
    case graph::AggregateFunction::max:
    case graph::AggregateFunction::collect:
      // The program picks minima and maxima by its own value order.
      return fmt::format("collect({})", argument);
    case graph::AggregateFunction::count:
    case graph::AggregateFunction::sum:
    case graph::AggregateFunction::avg:
      break;
  }
  return fmt::format("{}({})", graph::function_text(aggregate.function), argument);
}

}  // namespace

// Takes the binding as written in the reference; only the property can change. For a CONTAINS
// binding vostrek_user_r, order gives vostrek_user_r.member_order, while order on any other
// binding stays order.
std::string physical_reference(const std::vector<graph::PatternPart>& parts, const graph::PropertyRef& ref) {
  const auto* relationship = relationship_named(parts, ref.binding);
  if (relationship && relationship->relationship_type == RelationshipType::contains && ref.property == "order") {
    return fmt::format("{}.member_order", ref.binding);
  }
  return fmt::format("{}.{}", ref.binding, ref.property);
}

// Drops the flag mark, so a stored boolean comes back bare, which is the form WHERE takes.
std::optional<std::string> presence_expression(const std::vector<graph::PatternPart>& parts,
                                               const graph::PropertyRef& ref) {
  auto presence = presence_of(parts, ref);
  if (!presence) return std::nullopt;
  return std::move(presence->condition);
}

// Recurses through lists, records and aggregate arguments. With r a CONTAINS relationship, its x
// becomes CASE WHEN vostrek_user_r.has_xy = true THEN vostrek_user_r.x ELSE NULL END.
std::string lower_expression(const graph::QueryPlan& plan, const Expression& expression) {
  return std::visit(
      [&](const auto& variant) -> std::string {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Binding>) {
          return variant.name;
        } else if constexpr (std::is_same_v<V, Expression::Property>) {
          const auto reference = physical_reference(plan.parts, variant.ref);
          const auto presence = presence_of(plan.parts, variant.ref);
          // The index keeps null in layout_version whenever there is no
          // layout, so it reads directly.
          if (!presence || variant.ref.property == "layout_version") return reference;
          // The engine answers a CASE on a bare boolean property wrongly
          // over rows that no filter narrowed (the THEN value for the
          // first row only, other rows repeated or lost), so a stored flag
          // is compared with true there; in WHERE it filters correctly.
          const auto condition = presence->flag ? presence->condition + " = true" : presence->condition;
          return fmt::format("CASE WHEN {} THEN {} ELSE NULL END", condition, reference);
        } else if constexpr (std::is_same_v<V, Expression::Parameter>) {
          return fmt::format("${}", variant.name);
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          return fmt::format(
              "[{}]", joined(variant.items, [&](const Expression& item) { return lower_expression(plan, item); }));
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          // The query's field names never reach the engine; they are put
          // back into the result by position.
          std::size_t index = 0;
          // Doubled braces print as one, so two fields give
          // {vostrek_field_0:...,vostrek_field_1:...}. A nested record is lowered by its own call
          // and counts from 0 again.
          return fmt::format("{{{}}}", joined(variant.fields, [&](const graph::RecordField& field) {
                               return fmt::format("vostrek_field_{}:{}", index++, lower_expression(plan, field.value));
                             }));
        } else {
          return lower_aggregate(plan, variant);
        }
      },
      expression.value);
}

std::string predicate_condition(const graph::QueryPlan& plan, const graph::Predicate& predicate,
                                const BindingMapping& mapping) {
  graph::PropertyRef ref = graph::predicate_property(predicate);
  // The binding is exchanged before both lookups, so the column and its presence condition speak
  // of the same element. The orientation conditions rely on this to write a predicate as it reads
  // with the ends of a path swapped.
  if (const auto mapped = mapping.find(ref.binding); mapped != mapping.end()) ref.binding = mapped->second;
  const auto reference = physical_reference(plan.parts, ref);
  const auto presence = presence_expression(plan.parts, ref);
  const auto when_present = [&](std::string condition) {
    // The parentheses keep the pair whole when the caller puts it under a NOT or beside other
    // conditions.
    return presence ? fmt::format("({} AND {})", *presence, condition) : condition;
  };
  if (const auto* comparison = std::get_if<graph::Comparison>(&predicate)) {
    return when_present(
        fmt::format("{} {} ${}", reference, graph::operator_text(comparison->op), comparison->parameter));
  }
  if (const auto* is_null = std::get_if<graph::IsNull>(&predicate)) {
    // With a placeholder property both forms ask only about stored values: a record without the
    // value fails the presence half, so IS NULL does not match it, and IsAbsent is the test that
    // does.
    return when_present(fmt::format("{} IS {}NULL", reference, is_null->negated ? "NOT " : ""));
  }
  const auto& is_absent = std::get<graph::IsAbsent>(predicate);
  // A property without a placeholder is never absent, so the answer is a constant and the column
  // is not read.
  if (!presence) return is_absent.negated ? "true" : "false";
  return is_absent.negated ? *presence : fmt::format("NOT ({})", *presence);
}

// Changes the expression in place and does not check for an existing prefix: a second call would
// prefix twice, so it must run once per copy of the plan.
void rename_expression_bindings(Expression& expression) {
  std::visit(
      [](auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Binding>) {
          variant.name.insert(0, user_prefix);
        } else if constexpr (std::is_same_v<V, Expression::Property>) {
          variant.ref.binding.insert(0, user_prefix);
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          for (auto& item : variant.items) rename_expression_bindings(item);
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          for (auto& field : variant.fields) rename_expression_bindings(field.value);
        } else if constexpr (std::is_same_v<V, Expression::Aggregate>) {
          if (variant.argument) rename_expression_bindings(*variant.argument);
        }
      },
      expression.value);
}

// Adds to the set without clearing it, so one set can gather over several columns. A parameter
// used twice appears once, and the names come out in sorted order, not in order of use.
void collect_expression_parameters(const Expression& expression, std::set<std::string>& names) {
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Parameter>) {
          names.insert(variant.name);
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          for (const auto& item : variant.items) collect_expression_parameters(item, names);
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          for (const auto& field : variant.fields) collect_expression_parameters(field.value, names);
        } else if constexpr (std::is_same_v<V, Expression::Aggregate>) {
          // An aggregate without an argument is count(*) and uses no parameter.
          if (variant.argument) collect_expression_parameters(*variant.argument, names);
        }
      },
      expression.value);
}

}  // namespace vostrek::graph_server::search_index::query
