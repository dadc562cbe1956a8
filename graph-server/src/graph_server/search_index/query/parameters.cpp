/*
 * Carries query parameters into the engine and repairs what comes back. On the way in,
 * `engine_value` turns a tagged JSON value into an engine value, with `logical_type` supplying
 * list element types; a parameter that holds graph elements travels as its JSON text. On the way
 * out, `restore_parameter_values` walks an output expression and its result side by side, puts the
 * request's own values back and finishes the aggregates that depend on order.
 * `expression_descriptor` derives a type from the plan alone, for lists that have no element to
 * read it from. The plan and the parameters are only read throughout.
 */
#include "graph_server/search_index/query/parameters.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <lbug.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/search_index/query/ordering.h"
#include "graph_server/search_index/value.h"

namespace vostrek::graph_server::search_index::query {

namespace {

using graph::Expression;
using lbug::common::LogicalType;
using lbug::common::StructField;
using lbug::common::Value;
using nlohmann::json;

// Nested conversions pass `name` on unchanged, so a bad element deep inside the list parameter
// `ids` is still reported under `parameters.ids`.
std::unexpected<graph::QueryError> refused(std::string_view name, std::string message) {
  return std::unexpected(graph::QueryError::make(graph::QueryCode::invalid_request, fmt::format("parameters.{}", name),
                                                 std::move(message)));
}

// The member, or null when the value is no object or lacks it.
const json* member(const json& value, std::string_view name) {
  // The result points into `value` itself and lasts only as long as that member stays in place.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

json* member(json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// A member of another JSON type counts as absent, so callers need one null test for both cases.
const std::string* text_member(const json& value, std::string_view name) {
  const auto* found = member(value, name);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Searches lists and records depth first, so one graph element at any depth marks the whole value:
// a list of an integer and a node is a graph value. Malformed members answer false here, which
// leaves refusing them to the conversion.
bool contains_graph_value(const json& tagged) {
  const auto* type = text_member(tagged, "type");
  if (!type) return false;
  if (*type == "node" || *type == "layer" || *type == "relationship" || *type == "path") return true;
  if (*type == "list") {
    const auto* values = member(tagged, "values");
    return values && values->is_array() && std::ranges::any_of(*values, contains_graph_value);
  }
  if (*type == "record") {
    const auto* fields = member(tagged, "fields");
    return fields && fields->is_array() && std::ranges::any_of(*fields, [](const json& field) {
             const auto* value = member(field, "value");
             return value && contains_graph_value(*value);
           });
  }
  return false;
}

// An optional sign, then digits, within signed 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
  const auto digits = signed_text ? text.substr(1) : text;
  // Tested before parsing, since `from_chars` would stop quietly at the first other character. A
  // bare sign leaves no digits and "+-5" leaves "-5", so both are refused.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Digits alone do not ensure the range: "9223372036854775807" is read, while one more sets the
  // error and gives no number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The list's type comes from the declared `elementType`, so an empty list is typed as well. A list
// with graph elements never gets here, because `engine_value` has already turned it into text.
std::expected<Value, graph::QueryError> engine_list(std::string_view name, const json& tagged) {
  const auto* element_descriptor = member(tagged, "elementType");
  if (!element_descriptor) return refused(name, "a list parameter needs elementType");
  const auto* values = member(tagged, "values");
  if (!values || !values->is_array()) return refused(name, "a list parameter needs values");
  auto element_type = logical_type(name, *element_descriptor);
  if (!element_type) return std::unexpected(std::move(element_type.error()));
  std::vector<std::unique_ptr<Value>> elements;
  elements.reserve(values->size());
  for (const auto& each : *values) {
    auto element = engine_value(name, each);
    if (!element) return std::unexpected(std::move(element.error()));
    elements.push_back(std::make_unique<Value>(std::move(*element)));
  }
  return Value(LogicalType::LIST(std::move(*element_type)), std::move(elements));
}

// Unlike a list, a record declares no types: each field's type is read off its converted value,
// and types and values are kept in the same order because they are matched by position.
std::expected<Value, graph::QueryError> engine_record(std::string_view name, const json& tagged) {
  const auto* fields = member(tagged, "fields");
  if (!fields || !fields->is_array()) return refused(name, "a record parameter needs fields");
  std::vector<StructField> types;
  std::vector<std::unique_ptr<Value>> values;
  for (const auto& field : *fields) {
    const auto* field_name = text_member(field, "name");
    if (!field_name) return refused(name, "a record field needs a name");
    const auto* field_value = member(field, "value");
    if (!field_value) return refused(name, "a record field needs a value");
    auto value = engine_value(name, *field_value);
    if (!value) return std::unexpected(std::move(value.error()));
    // The engine binds no record field of type ANY; a null field reads back
    // as null whatever its type.
    if (value->getDataType().getLogicalTypeID() == lbug::common::LogicalTypeID::ANY) {
      value = Value::createNullValue(LogicalType::STRING());
    }
    // The type is copied before the next line moves the value away.
    types.emplace_back(*field_name, value->getDataType().copy());
    values.push_back(std::make_unique<Value>(std::move(*value)));
  }
  return Value(LogicalType::STRUCT(std::move(types)), std::move(values));
}

// Expression items and returned values are paired by position. The smaller of the two counts
// bounds the walk, so values without a matching item stay as the engine gave them.
json restored_list(const graph::QueryPlan& plan, const Expression::List& list, json value,
                   const graph::QueryParameters& parameters) {
  auto* values = member(value, "values");
  if (!values || !values->is_array()) return value;
  const auto count = std::min(list.items.size(), values->size());
  for (std::size_t i = 0; i < count; ++i) {
    (*values)[i] = restore_parameter_values(plan, list.items[i], std::move((*values)[i]), parameters);
  }
  // Restoring may change the type of the first element: for `[$p]` with a node in `p`, the engine
  // returned text and the element is now a node. The descriptor is therefore taken again, after
  // the loop.
  if (!values->empty()) value["elementType"] = value::normalized_descriptor(values->front());
  return value;
}

json restored_record(const graph::QueryPlan& plan, const Expression::Record& record, json value,
                     const graph::QueryParameters& parameters) {
  auto* fields = member(value, "fields");
  if (!fields || !fields->is_array()) return value;
  const auto count = std::min(record.fields.size(), fields->size());
  for (std::size_t i = 0; i < count; ++i) {
    auto& field = (*fields)[i];
    if (!field.is_object()) continue;
    // Fields are matched by position, and the name is the one in the plan whatever name came back.
    field["name"] = record.fields[i].name;
    if (auto* field_value = member(field, "value")) {
      *field_value = restore_parameter_values(plan, record.fields[i].value, std::move(*field_value), parameters);
    }
  }
  return value;
}

// The engine collected the values; the program orders them, or picks the
// least or greatest (the first of equal ones).
json restored_aggregate(const graph::QueryPlan& plan, const Expression::Aggregate& aggregate, json value,
                        const graph::QueryParameters& parameters) {
  using graph::AggregateFunction;
  // For these three functions the engine's answer is expected to be a list of values; count, sum
  // and avg pass through unchanged.
  const bool collected = aggregate.function == AggregateFunction::collect ||
                         aggregate.function == AggregateFunction::min || aggregate.function == AggregateFunction::max;
  if (!aggregate.argument || !collected) return value;
  // The engine collects nothing (no rows, or only nulls) as null.
  if (aggregate.function == AggregateFunction::collect && type_rank(value) == 0) {
    return json{
        {"elementType", expression_descriptor(plan, *aggregate.argument)}, {"type", "list"}, {"values", json::array()}};
  }
  auto* values = member(value, "values");
  if (!values || !values->is_array()) return value;
  // Restoring has to come before any comparison: a graph parameter is still its JSON text here and
  // would be ranked as a string.
  for (auto& each : *values) each = restore_parameter_values(plan, *aggregate.argument, std::move(each), parameters);

  if (aggregate.function == AggregateFunction::collect) {
    // The sort is stable, so elements that compare as equal keep the order in which the engine
    // returned them.
    std::stable_sort(values->begin(), values->end(),
                     [](const json& a, const json& b) { return compare_values(a, b) < 0; });
    // Read after the sort, so the least element decides the type of a mixed list.
    value["elementType"] = values->empty() ? expression_descriptor(plan, *aggregate.argument)
                                           : value::normalized_descriptor(values->front());
    return value;
  }
  // Besides giving the answer for no values, this return guarantees the first element that the
  // search below starts from.
  if (values->empty()) return json{{"type", "null"}};
  const bool least = aggregate.function == AggregateFunction::min;
  auto chosen = values->begin();
  for (auto it = std::next(values->begin()); it != values->end(); ++it) {
    const auto order = compare_values(*it, *chosen);
    // Strict comparisons keep an earlier equal: for min over 3, 1, 1 the choice moves to the
    // second value and stays there.
    if (least ? order < 0 : order > 0) chosen = it;
  }
  return std::move(*chosen);
}

// Where a binding is declared: part by part, nodes, then relationships,
// then the part's path.
json binding_descriptor(const graph::QueryPlan& plan, std::string_view binding) {
  for (const auto& part : plan.parts) {
    for (const auto& node : part.nodes) {
      if (node.binding == binding) {
        return json{{"kind", node.label == graph::NodeLabel::layer ? "layer" : "node"}};
      }
    }
    for (const auto& relationship : part.relationships) {
      if (relationship.binding && *relationship.binding == binding) return json{{"kind", "relationship"}};
    }
    if (part.path && *part.path == binding) return json{{"kind", "path"}};
  }
  return json{{"kind", "node"}};
}

// Searches in the same order as `binding_descriptor` and has to stay in step with it, or a name
// could be a node in one and a relationship in the other. Null means that the name belongs to a
// node or path, or is undeclared. The pointer leads into `plan`.
const graph::RelationshipPlan* declared_relationship(const graph::QueryPlan& plan, std::string_view binding) {
  for (const auto& part : plan.parts) {
    for (const auto& node : part.nodes) {
      if (node.binding == binding) return nullptr;
    }
    for (const auto& relationship : part.relationships) {
      if (relationship.binding && *relationship.binding == binding) return &relationship;
    }
    if (part.path && *part.path == binding) return nullptr;
  }
  return nullptr;
}

// The owner of the property decides first: `order` is an integer on a `contains` relationship but
// a string on any other relationship or on a node. Names without a rule of their own are strings.
json property_descriptor(const graph::QueryPlan& plan, const graph::PropertyRef& ref) {
  if (const auto* relationship = declared_relationship(plan, ref.binding)) {
    if (relationship->relationship_type == graph::RelationshipType::contains) {
      if (ref.property == "order") return json{{"kind", "integer"}};
      if (ref.property == "x" || ref.property == "y") return json{{"kind", "float"}};
    }
    return json{{"kind", "string"}};
  }
  return json{{"kind", ref.property == "layout_version" ? "integer" : "string"}};
}

// avg is a float whatever it averages, while min, max and sum leave the switch to take their
// argument's type.
json aggregate_descriptor(const graph::QueryPlan& plan, const Expression::Aggregate& aggregate) {
  using graph::AggregateFunction;
  switch (aggregate.function) {
    case AggregateFunction::count:
      return json{{"kind", "integer"}};
    case AggregateFunction::avg:
      return json{{"kind", "float"}};
    case AggregateFunction::collect:
      return json{{"elementType",
                   aggregate.argument ? expression_descriptor(plan, *aggregate.argument) : json{{"kind", "null"}}},
                  {"kind", "list"}};
    case AggregateFunction::min:
    case AggregateFunction::max:
    case AggregateFunction::sum:
      break;
  }
  return aggregate.argument ? expression_descriptor(plan, *aggregate.argument) : json{{"kind", "integer"}};
}

}  // namespace

std::expected<Value, graph::QueryError> engine_value(std::string_view name, const json& tagged) {
  const auto* type = text_member(tagged, "type");
  if (!type) return refused(name, "a parameter is a tagged value with a type");
  // Comes before the checks by type, so a list or record with a graph element inside is encoded as
  // one text and not converted element by element.
  if (contains_graph_value(tagged)) {
    // Only a carrier: the result gets the request's own value back.
    try {
      return Value(tagged.dump());
    } catch (const json::exception&) {
      return refused(name, "a graph parameter could not be encoded");
    }
  }
  // May be null here: lists and records keep their content in other members, so each scalar branch
  // tests it for itself.
  const auto* value = member(tagged, "value");
  if (*type == "string") {
    if (!value || !value->is_string()) return refused(name, "a string parameter needs a string value");
    return Value(value->get_ref<const std::string&>());
  }
  if (*type == "integer") {
    // A JSON number is refused even when it is whole: 7 fails, "7" passes.
    if (!value || !value->is_string()) return refused(name, "an integer parameter travels as a string");
    const auto number = signed_decimal(value->get_ref<const std::string&>());
    if (!number) return refused(name, "an integer parameter is out of 64-bit range");
    return Value(*number);
  }
  if (*type == "float") {
    // Any JSON number will do, so 1 is taken and becomes 1.0.
    if (!value || !value->is_number()) return refused(name, "a float parameter needs a number");
    return Value(value->get<double>());
  }
  if (*type == "boolean") {
    if (!value || !value->is_boolean()) return refused(name, "a boolean parameter needs true or false");
    return Value(value->get<bool>());
  }
  if (*type == "null") return Value::createNullValue();
  if (*type == "list") return engine_list(name, tagged);
  if (*type == "record") return engine_record(name, tagged);
  return refused(name, fmt::format("`{}` is not an admitted parameter type", *type));
}

// Recurses through list elements and record fields. Graph kinds and `null` match no branch and are
// refused, so even an empty list whose `elementType` is of kind `null` cannot be bound.
std::expected<LogicalType, graph::QueryError> logical_type(std::string_view name, const json& descriptor) {
  const auto* kind = text_member(descriptor, "kind");
  if (!kind) return refused(name, "a type descriptor needs a kind");
  if (*kind == "boolean") return LogicalType::BOOL();
  if (*kind == "integer") return LogicalType::INT64();
  if (*kind == "float") return LogicalType::DOUBLE();
  if (*kind == "string") return LogicalType::STRING();
  if (*kind == "list") {
    const auto* element = member(descriptor, "elementType");
    if (!element) return refused(name, "a list descriptor needs elementType");
    auto element_type = logical_type(name, *element);
    if (!element_type) return std::unexpected(std::move(element_type.error()));
    return LogicalType::LIST(std::move(*element_type));
  }
  if (*kind == "record") {
    const auto* fields = member(descriptor, "fields");
    if (!fields || !fields->is_array()) return refused(name, "a record descriptor needs fields");
    std::vector<StructField> types;
    for (const auto& field : *fields) {
      const auto* field_name = text_member(field, "name");
      if (!field_name) return refused(name, "a record descriptor field needs a name");
      const auto* field_type = member(field, "type");
      if (!field_type) return refused(name, "a record descriptor field needs a type");
      auto type = logical_type(name, *field_type);
      if (!type) return std::unexpected(std::move(type.error()));
      types.emplace_back(*field_name, std::move(*type));
    }
    return LogicalType::STRUCT(std::move(types));
  }
  return refused(name, "the parameter type is not bindable in v1");
}

// Copies a value with its type and shape but without its bulk: texts and lists are emptied, while
// nulls, numbers and other fixed values stay. A record is rebuilt field by field, since its type
// fixes how many it has: {a: "xyz", b: [1, 2], c: 5} keeps three fields, of which only `c` still
// has content.
Value carried_stand_in(const Value& value) {
  if (value.isNull()) return value;
  const auto& type = value.getDataType();
  switch (type.getLogicalTypeID()) {
    case lbug::common::LogicalTypeID::STRING:
      return Value(std::string());
    case lbug::common::LogicalTypeID::LIST:
      return Value(type.copy(), std::vector<std::unique_ptr<Value>>{});
    case lbug::common::LogicalTypeID::STRUCT: {
      std::vector<std::unique_ptr<Value>> fields;
      const auto count = lbug::common::NestedVal::getChildrenSize(&value);
      for (std::uint32_t i = 0; i < count; ++i) {
        fields.push_back(std::make_unique<Value>(carried_stand_in(*lbug::common::NestedVal::getChildVal(&value, i))));
      }
      return Value(type.copy(), std::move(fields));
    }
    default:
      return value;
  }
}

// Measures what `carried_stand_in` takes away. Each child costs 1 besides its own content, so a
// long list of numbers or nulls does not count as nothing: "ab", null, "cde" in a list make 3 + 1
// + 4 = 8. At the top level a number or a null is 0.
std::size_t carried_bytes(const Value& value) {
  if (value.isNull()) return 0;
  switch (value.getDataType().getLogicalTypeID()) {
    case lbug::common::LogicalTypeID::STRING:
      return value.getValue<std::string>().size();
    case lbug::common::LogicalTypeID::LIST:
    case lbug::common::LogicalTypeID::STRUCT: {
      std::size_t bytes = 0;
      const auto count = lbug::common::NestedVal::getChildrenSize(&value);
      for (std::uint32_t i = 0; i < count; ++i) {
        bytes += 1 + carried_bytes(*lbug::common::NestedVal::getChildVal(&value, i));
      }
      return bytes;
    }
    default:
      return 0;
  }
}

// `expression` must be the one that produced `value`, because the two are descended together.
// Lists, records and aggregates call back into this function for their parts, so a parameter is
// found at any depth.
json restore_parameter_values(const graph::QueryPlan& plan, const Expression& expression, json value,
                              const graph::QueryParameters& parameters) {
  return std::visit(
      [&](const auto& variant) -> json {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Parameter>) {
          const auto supplied = parameters.find(variant.name);
          // The engine's value is dropped whatever it holds; it is kept when the request supplied
          // no such name.
          return supplied == parameters.end() ? std::move(value) : canonical_parameter(supplied->second);
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          return restored_list(plan, variant, std::move(value), parameters);
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          return restored_record(plan, variant, std::move(value), parameters);
        } else if constexpr (std::is_same_v<V, Expression::Aggregate>) {
          return restored_aggregate(plan, variant, std::move(value), parameters);
        } else {
          // Bindings and properties come from the graph, so there is no request value to put back.
          return std::move(value);
        }
      },
      expression.value);
}

// Gives the request's value back with its zeros made uniform at any depth, working on a copy so
// that the supplied parameter stays as it was.
json canonical_parameter(const json& tagged) {
  json out = tagged;
  const auto* type = text_member(tagged, "type");
  if (!type) return out;
  // An empty `inner` means that the entries are tagged values themselves, as in a list; otherwise
  // the tagged value sits under that key of each entry, as in record fields and properties.
  const auto canonical_each = [&](std::string_view name, std::string_view inner) {
    auto* entries = member(out, name);
    if (!entries || !entries->is_array()) return;
    for (auto& entry : *entries) {
      if (inner.empty()) {
        entry = canonical_parameter(entry);
      } else if (auto* value = member(entry, inner)) {
        *value = canonical_parameter(*value);
      }
    }
  };
  if (*type == "float") {
    // Negative zero compares equal to 0.0 and so loses its sign; a whole 0 passes the test too and
    // becomes the float 0.0.
    if (auto* value = member(out, "value"); value && value->is_number() && value->get<double>() == 0.0) {
      *value = 0.0;
    }
  } else if (*type == "list") {
    canonical_each("values", {});
  } else if (*type == "record") {
    canonical_each("fields", "value");
  } else if (*type == "node" || *type == "layer" || *type == "relationship") {
    canonical_each("properties", "value");
  } else if (*type == "path") {
    canonical_each("vertices", {});
    canonical_each("relationships", {});
  }
  return out;
}

// Works without any result value, which is why an empty collect can still name its element type.
// It recurses through lists, records and aggregate arguments.
json expression_descriptor(const graph::QueryPlan& plan, const Expression& expression) {
  return std::visit(
      [&](const auto& variant) -> json {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Binding>) {
          return binding_descriptor(plan, variant.name);
        } else if constexpr (std::is_same_v<V, Expression::Property>) {
          return property_descriptor(plan, variant.ref);
        } else if constexpr (std::is_same_v<V, Expression::Parameter>) {
          const auto declared = plan.parameters.find(variant.name);
          // A parameter without a declared type is described as a string.
          return declared == plan.parameters.end() ? json{{"kind", "string"}} : declared->second;
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          // The first item speaks for the whole list, and an empty list is described as one of
          // strings.
          return json{{"elementType", variant.items.empty() ? json{{"kind", "string"}}
                                                            : expression_descriptor(plan, variant.items.front())},
                      {"kind", "list"}};
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          json fields = json::array();
          for (const auto& field : variant.fields) {
            fields.push_back(json{{"name", field.name}, {"type", expression_descriptor(plan, field.value)}});
          }
          return json{{"fields", std::move(fields)}, {"kind", "record"}};
        } else {
          // An aggregate is the one alternative left; a new kind of expression would need its own
          // branch above.
          return aggregate_descriptor(plan, variant);
        }
      },
      expression.value);
}

}  // namespace vostrek::graph_server::search_index::query
