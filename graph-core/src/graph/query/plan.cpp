/*
 * Holds the query vocabulary as constant tables and answers questions about it: word to enum
 * value, enum value to canonical text, which labels a relationship joins, and which properties a
 * query may read. Lookups are linear scans that return nothing when a word or property is absent.
 * The remaining functions inspect plan values, reaching a predicate's property whatever its
 * variant and searching an expression for aggregates.
 */
#include "graph/query/plan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/text/ascii.h"

namespace vostrek::graph {

namespace {

// Table words must be written in lower case, because only the input is lowered: "Content" and
// "CONTENT" both match "content".
template <class E, std::size_t N>
std::optional<E> parse_word(std::string_view text, const std::array<std::pair<std::string_view, E>, N>& words) {
  for (const auto& [word, value] : words) {
    if (text::equals_ascii_lowered(text, word)) return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, NodeLabel>, 2> label_words = {{
    {"content", NodeLabel::content},
    {"layer", NodeLabel::layer},
}};

constexpr std::array<std::pair<std::string_view, RelationshipType>, 4> type_words = {{
    {"connected", RelationshipType::connected},
    {"contains", RelationshipType::contains},
    {"expands", RelationshipType::expands},
    {"references", RelationshipType::references},
}};

constexpr std::array<std::pair<std::string_view, AggregateFunction>, 6> function_words = {{
    {"count", AggregateFunction::count},
    {"min", AggregateFunction::min},
    {"max", AggregateFunction::max},
    {"sum", AggregateFunction::sum},
    {"avg", AggregateFunction::avg},
    {"collect", AggregateFunction::collect},
}};

using Visible = std::pair<std::string_view, std::string_view>;

// Each entry pairs a property name with its contract type. A property missing from its table
// cannot be read by a query, so adding a row here widens what queries can see.
constexpr std::array<Visible, 5> content_properties = {{
    {"kind", "string"},
    {"icon", "string"},
    {"title", "string"},
    {"detail", "string"},
    {"state", "string"},
}};
constexpr std::array<Visible, 2> layer_properties = {{{"state", "string"}, {"layout_version", "integer"}}};
constexpr std::array<Visible, 1> connected_properties = {{{"state", "string"}}};
constexpr std::array<Visible, 3> contains_properties = {{{"order", "integer"}, {"x", "float"}, {"y", "float"}}};
// Shared by EXPANDS and REFERENCES, so a change here affects both.
constexpr std::array<Visible, 7> navigation_properties = {{
    {"source_layer_id", "string"},
    {"label", "string"},
    {"variant", "string"},
    {"icon", "string"},
    {"description", "string"},
    {"relation", "string"},
    {"state", "string"},
}};

// Property names are compared exactly, unlike labels and relationship types: "title" is found,
// "Title" is not.
template <std::size_t N>
std::optional<std::string_view> find_visible(const std::array<Visible, N>& table, std::string_view property) {
  for (const auto& [name, type] : table) {
    if (name == property) return type;
  }
  return std::nullopt;
}

}  // namespace

std::optional<NodeLabel> parse_node_label(std::string_view text) { return parse_word(text, label_words); }

std::optional<RelationshipType> parse_relationship_type(std::string_view text) { return parse_word(text, type_words); }

std::optional<AggregateFunction> parse_aggregate_function(std::string_view text) {
  return parse_word(text, function_words);
}

std::string_view label_text(NodeLabel label) noexcept { return label == NodeLabel::content ? "Content" : "Layer"; }

std::string_view canonical_text(RelationshipType type) noexcept {
  switch (type) {
    case RelationshipType::connected:
      return "CONNECTED";
    case RelationshipType::contains:
      return "CONTAINS";
    case RelationshipType::expands:
      return "EXPANDS";
    case RelationshipType::references:
      return "REFERENCES";
  }
  // Reached only by a value outside the enumerators; every named type returns from the switch.
  return "CONNECTED";
}

// Reads the parsing table backwards, so a function's text and its parsed word cannot drift apart.
std::string_view function_text(AggregateFunction function) noexcept {
  for (const auto& [word, value] : function_words) {
    if (value == function) return word;
  }
  return "count";
}

std::string_view operator_text(ComparisonOperator op) noexcept {
  switch (op) {
    case ComparisonOperator::equal:
      return "=";
    case ComparisonOperator::not_equal:
      return "<>";
    case ComparisonOperator::less:
      return "<";
    case ComparisonOperator::less_or_equal:
      return "<=";
    case ComparisonOperator::greater:
      return ">";
    case ComparisonOperator::greater_or_equal:
      return ">=";
  }
  return "=";
}

// CONTAINS is the one type that starts at a layer; the other three start at content.
NodeLabel source_label(RelationshipType type) noexcept {
  return type == RelationshipType::contains ? NodeLabel::layer : NodeLabel::content;
}

// Together with source_label this gives content to content for CONNECTED, layer to content for
// CONTAINS, and content to layer for EXPANDS and REFERENCES. A new relationship type would fall
// into the layer case here unless it is added to the test.
NodeLabel target_label(RelationshipType type) noexcept {
  return type == RelationshipType::connected || type == RelationshipType::contains ? NodeLabel::content
                                                                                   : NodeLabel::layer;
}

std::optional<std::string_view> visible_property_type(NodeLabel label, std::string_view property) noexcept {
  return label == NodeLabel::content ? find_visible(content_properties, property)
                                     : find_visible(layer_properties, property);
}

// The result depends on the relationship type: "order" is an integer on CONTAINS and not visible
// on CONNECTED.
std::optional<std::string_view> visible_property_type(RelationshipType type, std::string_view property) noexcept {
  switch (type) {
    case RelationshipType::connected:
      return find_visible(connected_properties, property);
    case RelationshipType::contains:
      return find_visible(contains_properties, property);
    case RelationshipType::expands:
    case RelationshipType::references:
      return find_visible(navigation_properties, property);
  }
  return std::nullopt;
}

const PropertyRef& predicate_property(const Predicate& predicate) noexcept {
  // The explicit return type matters: with plain deduction the lambda would return a copy, and the
  // function would hand back a dangling reference. Each predicate alternative must have a member
  // named property for this to compile.
  return std::visit([](const auto& p) -> const PropertyRef& { return p.property; }, predicate);
}

// The mutable overload lets a caller change the binding or property name inside the predicate
// itself.
PropertyRef& predicate_property(Predicate& predicate) noexcept {
  return std::visit([](auto& p) -> PropertyRef& { return p.property; }, predicate);
}

// Recurses through nested lists and records and stops at the first hit. A list holding a property
// and count(*) gives true; a bare binding, property or parameter gives false, as does an empty
// list or record.
bool Expression::has_aggregate() const noexcept {
  if (std::holds_alternative<Aggregate>(value)) return true;
  if (const auto* list = std::get_if<List>(&value)) {
    return std::ranges::any_of(list->items, [](const Expression& item) { return item.has_aggregate(); });
  }
  if (const auto* record = std::get_if<Record>(&value)) {
    return std::ranges::any_of(record->fields, [](const RecordField& field) { return field.value.has_aggregate(); });
  }
  return false;
}

}  // namespace vostrek::graph
