/*
 * Checks tagged parameter values and works out the types of returned expressions, both as small
 * JSON descriptors that are compared by plain JSON equality. For values, tagged_descriptor is the
 * way in; it recurses through lists, records and the properties of graph values, so one bad leaf
 * refuses the whole parameter. For expressions, validate_expression_types recurses in the same way
 * and takes parameter types from the descriptors already stored in the plan. An empty optional is
 * not an error: it means the type is unknown, and checks that would need it are skipped.
 */
#include "graph/query/types.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/text/ascii.h"

namespace vostrek::graph {

namespace {

using Json = nlohmann::json;
using Checked = std::expected<void, QueryError>;

constexpr std::string_view type_without_match = "the tagged parameter value does not match its declared type";
constexpr std::string_view missing_string_field = "a graph value is missing a required string field";

// The error sits at "parameters.x" for parameter `x`. Values nested in lists, records or paths
// pass the same name down, so their errors point to the whole parameter and not to the inner
// position.
QueryError refused(std::string_view parameter, std::string_view message, QueryCode code = QueryCode::invalid_request) {
  return QueryError::make(code, fmt::format("parameters.{}", parameter), std::string(message));
}

// std::unexpected converts to both kinds of result used here, Checked and the descriptor results,
// so one helper serves both.
std::unexpected<QueryError> refuse(std::string_view parameter, std::string_view message,
                                   QueryCode code = QueryCode::invalid_request) {
  return std::unexpected(refused(parameter, message, code));
}

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// Null covers three cases: the value is no object, the member is missing, or it is not a string.
// The pointer leads into the given value and is good only as long as that value stays unchanged.
const std::string* string_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The JSON library reads a brace list of pairs that start with a string as an object, so
// kind("integer") is {"kind":"integer"}.
Json kind(std::string_view name) { return Json{{"kind", name}}; }

// "0", or an optional "-" and a digit 1-9 then digits, within signed 64 bits.
bool canonical_i64(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, text::is_ascii_digit)) return false;
  // Compares the whole text, sign included, so "-0" and "007" are refused and only a bare "0"
  // passes.
  if (digits.front() == '0') return text == "0";
  std::int64_t value = 0;
  // Parsed with its sign, so "-9223372036854775808" fits while "9223372036854775808" is out of
  // range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// Looser than canonical_i64 about leading zeros ("007" gives 7), but a sign is refused, because
// from_chars takes no minus for an unsigned type. The end check refuses trailing text such as
// "5x".
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Kinds that are complete by name alone. "list" and "record" are left out because they must also
// describe what they hold.
constexpr std::array<std::string_view, 9> leaf_kinds = {"null", "boolean", "integer",      "float", "string",
                                                        "node", "layer",   "relationship", "path"};

// Walks a descriptor down to its leaves: {"kind":"list"} alone is incomplete, while a list whose
// elementType is {"kind":"integer"} is complete. A record with an empty fields array passes.
// Members beyond those looked up here are ignored.
bool complete(const Json& descriptor) {
  const std::string* name = string_member(descriptor, "kind");
  if (name == nullptr) return false;
  if (std::ranges::find(leaf_kinds, *name) != leaf_kinds.end()) return true;
  if (*name == "list") {
    const Json* element = member(descriptor, "elementType");
    return element != nullptr && complete(*element);
  }
  if (*name != "record") return false;
  const Json* fields = member(descriptor, "fields");
  if (fields == nullptr || !fields->is_array()) return false;
  std::set<std::string_view> seen;
  for (const Json& field : *fields) {
    const std::string* field_name = string_member(field, "name");
    if (field_name == nullptr || !ascii_identifier(*field_name) || !seen.insert(*field_name).second) return false;
    const Json* type = member(field, "type");
    if (type == nullptr || !complete(*type)) return false;
  }
  return true;
}

std::expected<Json, QueryError> list_descriptor(std::string_view parameter, const Json& value) {
  const Json* element = member(value, "elementType");
  if (element == nullptr) return refuse(parameter, "a list parameter needs elementType");
  // Checked before the items, so an empty list still has a full element type, and each item below
  // is compared with a complete descriptor.
  if (auto valid = validate_descriptor(parameter, *element); !valid) return std::unexpected(std::move(valid.error()));
  const Json* values = member(value, "values");
  if (values == nullptr || !values->is_array()) return refuse(parameter, "a list parameter needs values");
  for (const Json& item : *values) {
    auto described = tagged_descriptor(parameter, item);
    if (!described) return described;
    // The whole descriptors must be equal. In a list of integer, a null item is refused, since
    // {"kind":"null"} differs from {"kind":"integer"}. Record fields are arrays, so records with
    // the same fields in another order differ too.
    if (*described != *element) {
      return refuse(parameter, "a list parameter must match its recursive elementType", QueryCode::query_type_mismatch);
    }
  }
  return Json{{"kind", "list"}, {"elementType", *element}};
}

std::expected<Json, QueryError> record_descriptor(std::string_view parameter, const Json& value) {
  const Json* fields = member(value, "fields");
  if (fields == nullptr || !fields->is_array()) return refuse(parameter, "a record parameter needs fields");
  // Starts as an array so that a record without fields gets [] and not null, which complete()
  // would refuse in an elementType.
  Json described_fields = Json::array();
  std::set<std::string_view> seen;
  for (const Json& field : *fields) {
    const std::string* name = string_member(field, "name");
    if (name == nullptr || !ascii_identifier(*name)) {
      return refuse(parameter, "a record field needs an ASCII identifier name");
    }
    if (!seen.insert(*name).second) return refuse(parameter, "record field names are unique");
    const Json* field_value = member(field, "value");
    if (field_value == nullptr) return refuse(parameter, "a record field needs a tagged value");
    auto described = tagged_descriptor(parameter, *field_value);
    if (!described) return described;
    // Fields keep the order of the request, and that order takes part in later descriptor
    // comparisons.
    described_fields.push_back(Json{{"name", *name}, {"type", std::move(*described)}});
  }
  return Json{{"kind", "record"}, {"fields", std::move(described_fields)}};
}

// The tagged type fixes both the id prefix and the kind: "node" needs an id like "content:12" and
// kind "Content", "layer" an id like "layer:3" and kind "Layer". Any type other than "node" is
// handled as a layer, so callers must pass one of the two.
Checked validate_vertex(std::string_view parameter, std::string_view type, const Json& value) {
  const bool is_node = type == "node";
  const std::string* id = string_member(value, "id");
  if (id == nullptr) return refuse(parameter, missing_string_field);
  if (auto valid = validate_public_identity(parameter, *id, is_node ? "content" : "layer"); !valid) return valid;
  const std::string* vertex_kind = string_member(value, "kind");
  if (vertex_kind == nullptr || *vertex_kind != (is_node ? "Content" : "Layer")) {
    return refuse(parameter, "a vertex kind must match its tagged graph type");
  }
  // A missing member arrives as null and is refused there, so a vertex without properties still
  // has to send an empty array.
  return validate_wire_fields(parameter, member(value, "properties"));
}

// "membership:<layer>:<order>:<content>" with its endpoints.
bool canonical_membership(const std::string& id, const std::string& start, const std::string& end, bool directed) {
  std::vector<std::string_view> pieces;
  std::string_view rest = id;
  for (;;) {
    const auto colon = rest.find(':');
    // For the last piece colon is npos, and substr then takes all that is left. Empty pieces are
    // kept, so "membership::0:12" has four pieces and fails on the decimal check.
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // The size test comes first because the later tests index the pieces. "membership:3:0:12" needs
  // start "layer:3" and end "content:12"; the order may be 0, the layer and content numbers may
  // not.
  return pieces.size() == 4 && pieces[0] == "membership" && canonical_decimal(pieces[1], false) &&
         canonical_decimal(pieces[2], true) && canonical_decimal(pieces[3], false) && directed &&
         start == fmt::format("layer:{}", pieces[1]) && end == fmt::format("content:{}", pieces[3]);
}

Checked validate_relationship(std::string_view parameter, const Json& value) {
  // Filled in the order of the names below, which the references after the loop rely on. They are
  // taken only once all four are known to be strings.
  const std::string* fields[4] = {};
  constexpr std::array<std::string_view, 4> names = {"id", "kind", "start", "end"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields[i] = string_member(value, names[i]);
    if (fields[i] == nullptr) return refuse(parameter, missing_string_field);
  }
  const std::string& id = *fields[0];
  const std::string& relationship_kind = *fields[1];
  const std::string& start = *fields[2];
  const std::string& end = *fields[3];
  const Json* directed_member = member(value, "directed");
  if (directed_member == nullptr || !directed_member->is_boolean()) {
    return refuse(parameter, "a relationship needs a directed boolean");
  }
  const bool directed = directed_member->get<bool>();

  if (relationship_kind == "CONNECTED") {
    for (const auto& [text, prefix] : {std::pair{&id, "edge"}, {&start, "content"}, {&end, "content"}}) {
      if (auto valid = validate_public_identity(parameter, *text, prefix); !valid) return valid;
    }
    // Byte order of the whole texts: "content:10" before "content:9".
    if (directed || !(start < end)) {
      // The comparison is strict, so a content connected to itself is refused, and so is a pair
      // written the other way round.
      return refuse(parameter, "CONNECTED is undirected with canonically ordered Content endpoints");
    }
  } else if (relationship_kind == "CONTAINS") {
    // The endpoints need no prefix check of their own, since they must equal texts built from the
    // numbers in the id.
    if (!canonical_membership(id, start, end, directed)) {
      return refuse(parameter,
                    "CONTAINS needs its canonical membership identity and directed Layer-to-Content endpoints");
    }
  } else if (relationship_kind == "EXPANDS" || relationship_kind == "REFERENCES") {
    // Both kinds share one rule: an id like "action:7", a start like "content:12" and an end like
    // "layer:3".
    for (const auto& [text, prefix] : {std::pair{&id, "action"}, {&start, "content"}, {&end, "layer"}}) {
      if (auto valid = validate_public_identity(parameter, *text, prefix); !valid) return valid;
    }
    if (!directed) return refuse(parameter, "navigation relationships are directed Content-to-Layer");
  } else {
    return refuse(parameter, "a relationship kind is CONNECTED, CONTAINS, EXPANDS, or REFERENCES");
  }
  return validate_wire_fields(parameter, member(value, "properties"));
}

Checked validate_path(std::string_view parameter, const Json& value) {
  const Json* vertices = member(value, "vertices");
  if (vertices == nullptr || !vertices->is_array()) return refuse(parameter, "a path needs vertices");
  const Json* relationships = member(value, "relationships");
  if (relationships == nullptr || !relationships->is_array()) return refuse(parameter, "a path needs relationships");
  // A single vertex with no relationships is a path, but an empty vertex list is not. This count
  // also keeps the index i + 1 below within the vertices.
  if (vertices->size() != relationships->size() + 1) {
    return refuse(parameter, "a path needs one more vertex than relationship");
  }
  for (const Json& vertex : *vertices) {
    const std::string* type = string_member(vertex, "type");
    // Must be tested before the call below, which would handle an unknown type as a layer.
    if (type == nullptr || (*type != "node" && *type != "layer")) {
      return refuse(parameter, "a path vertex must be a tagged node or layer");
    }
    if (auto valid = validate_vertex(parameter, *type, vertex); !valid) return valid;
  }
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < relationships->size(); ++i) {
    const Json& relationship = (*relationships)[i];
    if (auto valid = validate_relationship(parameter, relationship); !valid) return valid;
    // The pointers here and below are not null: validate_relationship has just proved the
    // relationship's strings, and the vertex loop proved each vertex id.
    const std::string& id = *string_member(relationship, "id");
    // Only relationships must be unique; a path may come back to a vertex.
    if (!seen.insert(id).second) return refuse(parameter, "a path cannot reuse a relationship identity");
    const std::string& start = *string_member(relationship, "start");
    const std::string& end = *string_member(relationship, "end");
    const std::string& before = *string_member((*vertices)[i], "id");
    const std::string& after = *string_member((*vertices)[i + 1], "id");
    // A step may run against the relationship's direction: from content:12 to layer:3 over a
    // CONTAINS that starts at layer:3 is accepted.
    if (!((start == before && end == after) || (start == after && end == before))) {
      return refuse(parameter, "a path relationship must connect adjacent vertices");
    }
  }
  return {};
}

// The binding's descriptor as a bare RETURN item reads it: parts in order,
// in each its nodes, its relationships, then its path binding.
Json binding_descriptor(const QueryPlan& plan, std::string_view name) {
  for (const PatternPart& part : plan.parts) {
    for (const NodePlan& node : part.nodes) {
      // A node without a label is a "node" too; only the layer label changes the kind.
      if (node.binding == name) return kind(node.label == NodeLabel::layer ? "layer" : "node");
    }
    for (const RelationshipPlan& relationship : part.relationships) {
      if (relationship.binding == name) return kind("relationship");
    }
    if (part.path == name) return kind("path");
  }
  // A name found in no part also counts as a node, so this function does not report unknown
  // bindings.
  return kind("node");
}

using Typed = std::expected<std::optional<Json>, QueryError>;

Typed aggregate_type(const Expression::Aggregate& aggregate, const QueryPlan& plan, std::string_view path) {
  // Two absences are kept apart below: aggregate.argument is empty when the aggregate was written
  // without one, while this is also empty when an argument exists but its type is unknown.
  std::optional<Json> argument;
  if (aggregate.argument) {
    auto typed = validate_expression_types(*aggregate.argument, plan, path);
    if (!typed) return typed;
    argument = std::move(*typed);
  }
  switch (aggregate.function) {
    case AggregateFunction::count:
      // The result is an integer whatever the argument is, but the argument has been checked
      // above, so an error inside it still surfaces.
      return kind("integer");
    case AggregateFunction::sum:
    case AggregateFunction::avg:
      // An argument of unknown type is let through, and null counts as numeric.
      if (argument) {
        const std::string* name = string_member(*argument, "kind");
        if (name == nullptr || (*name != "integer" && *name != "float" && *name != "null")) {
          return std::unexpected(
              QueryError::make(QueryCode::invalid_aggregate, std::string(path), "sum and avg require numeric values"));
        }
      }
      if (aggregate.function == AggregateFunction::avg) return kind("float");
      if (!aggregate.argument) return kind("integer");
      // sum keeps the type of its argument, so a sum of integers is an integer, whereas avg is a
      // float even over integers.
      return argument;
    case AggregateFunction::collect:
      if (!aggregate.argument) return Json{{"kind", "list"}, {"elementType", kind("null")}};
      // With the element type unknown no full list descriptor can be built, so the whole list
      // becomes untyped.
      if (!argument) return std::optional<Json>{};
      return Json{{"kind", "list"}, {"elementType", std::move(*argument)}};
    case AggregateFunction::min:
    case AggregateFunction::max:
      if (!aggregate.argument) return kind("integer");
      // Unlike sum, min and max take an argument of any type and return that type.
      return argument;
  }
  return std::optional<Json>{};
}

}  // namespace

// Checks the value in full but returns only its type: {"type":"integer","value":"5"} gives
// {"kind":"integer"}. "value" is looked up early for the scalar types; lists, records and graph
// values read other members and do not need it.
std::expected<Json, QueryError> tagged_descriptor(std::string_view parameter, const Json& value) {
  const std::string* type = string_member(value, "type");
  if (type == nullptr) return refuse(parameter, "a parameter is a tagged value with a type");
  const Json* inner = member(value, "value");
  // Nothing else is looked at, so a null may come with or without a value.
  if (*type == "null") return kind("null");
  if (*type == "boolean" || *type == "float" || *type == "string") {
    // is_number also takes whole numbers, so a float may be sent as 3 as well as 3.0. A quoted "3"
    // does not fit.
    const bool fits = inner != nullptr && (*type == "boolean" ? inner->is_boolean()
                                           : *type == "float" ? inner->is_number()
                                                              : inner->is_string());
    if (!fits) return refuse(parameter, type_without_match);
    return kind(*type);
  }
  if (*type == "integer") {
    if (inner == nullptr || !inner->is_string())
      return refuse(parameter, "an integer parameter travels as a decimal string");
    if (!canonical_i64(inner->get_ref<const std::string&>())) {
      return refuse(parameter, "an integer parameter needs canonical signed i64 spelling");
    }
    return kind("integer");
  }
  if (*type == "list") return list_descriptor(parameter, value);
  if (*type == "record") return record_descriptor(parameter, value);
  if (*type == "node" || *type == "layer" || *type == "relationship" || *type == "path") {
    if (auto valid = validate_graph_value(parameter, *type, value); !valid)
      return std::unexpected(std::move(valid.error()));
    return kind(*type);
  }
  return refuse(parameter, type_without_match);
}

Checked validate_descriptor(std::string_view parameter, const Json& descriptor) {
  if (!complete(descriptor)) return refuse(parameter, "the list elementType is not a complete v1 descriptor");
  return {};
}

Checked validate_graph_value(std::string_view parameter, std::string_view type, const Json& value) {
  if (type == "node" || type == "layer") return validate_vertex(parameter, type, value);
  if (type == "relationship") return validate_relationship(parameter, value);
  // Whatever is not one of the three types above is checked as a path, so the caller must already
  // have narrowed the type.
  return validate_path(parameter, value);
}

// Takes a pointer so that vertices and relationships can pass a failed member lookup straight on;
// null is refused in this one place.
Checked validate_wire_fields(std::string_view parameter, const Json* properties) {
  if (properties == nullptr || !properties->is_array()) {
    return refuse(parameter, "a graph value needs a property field array");
  }
  std::set<std::string_view> seen;
  for (const Json& entry : *properties) {
    // Unlike record field names, property names need only be strings and unique, not ASCII
    // identifiers.
    const std::string* name = string_member(entry, "name");
    if (name == nullptr) return refuse(parameter, "a graph property needs a name");
    if (!seen.insert(*name).second) return refuse(parameter, "graph property names are unique");
    const Json* value = member(entry, "value");
    if (value == nullptr) return refuse(parameter, "a graph property needs a tagged value");
    // A property value may itself be a list, a record or a graph value with properties of its own.
    // Only the error is used; the descriptor is dropped.
    if (auto described = tagged_descriptor(parameter, *value); !described) {
      return std::unexpected(std::move(described.error()));
    }
  }
  return {};
}

Checked validate_public_identity(std::string_view parameter, std::string_view identity, std::string_view prefix) {
  // The character after the prefix must be the colon, so with the prefix "content" both
  // "contents:1" and a bare "content" are refused. The prefix test comes first because substr
  // throws when its start lies past the end.
  if (!identity.starts_with(prefix) || identity.substr(prefix.size(), 1) != ":") {
    return refuse(parameter, "a graph identity has the wrong public prefix");
  }
  // Zero is not allowed, so "content:0" is refused, as is "content:012".
  if (!canonical_decimal(identity.substr(prefix.size() + 1), false)) {
    return refuse(parameter, "a graph identity needs canonical decimal components");
  }
  return {};
}

// Accepts digits without a sign or leading zeros, up to 9223372036854775807. Whether "0" itself
// passes is the caller's choice.
bool canonical_decimal(std::string_view text, bool zero_allowed) noexcept {
  if (text.empty() || !std::ranges::all_of(text, text::is_ascii_digit)) return false;
  if (text.front() == '0') return zero_allowed && text.size() == 1;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

bool ascii_identifier(std::string_view text) noexcept {
  if (text.empty() || !(text::is_ascii_alpha(text.front()) || text.front() == '_')) return false;
  return std::ranges::all_of(text,
                             [](char c) { return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_'; });
}

// The first node or relationship that has the binding decides, even when it gives no type. Empty
// means unknown, and callers then skip their type check. The views returned point to string
// literals, so they outlive the parts.
std::optional<std::string_view> property_type(const std::vector<PatternPart>& parts,
                                              const PropertyRef& property) noexcept {
  for (const PatternPart& part : parts) {
    for (const NodePlan& node : part.nodes) {
      if (node.binding != property.binding) continue;
      if (!node.label) return std::nullopt;
      // Each property of a content node reads as a string, whatever its name; a layer node has
      // types only for the two names below.
      if (*node.label == NodeLabel::content) return "string";
      if (property.property == "state") return "string";
      if (property.property == "layout_version") return "integer";
      return std::nullopt;
    }
    for (const RelationshipPlan& relationship : part.relationships) {
      if (relationship.binding != property.binding) continue;
      // Only contains relationships have numeric properties; on the others even `x` reads as a
      // string.
      if (relationship.relationship_type != RelationshipType::contains) return "string";
      if (property.property == "x" || property.property == "y") return "float";
      if (property.property == "order") return "integer";
      return "string";
    }
  }
  return std::nullopt;
}

// Adds to the set without clearing it, so calls for several columns build up one result.
// Properties and bindings hold no parameters and fall through. The branches use if constexpr
// because each form has different members and the lambda is compiled for each of them.
void collect_parameters(const Expression& expression, std::set<std::string>& names) {
  std::visit(
      [&names](const auto& form) {
        using Form = std::remove_cvref_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, Expression::Parameter>) {
          names.insert(form.name);
        } else if constexpr (std::is_same_v<Form, Expression::List>) {
          for (const Expression& item : form.items) collect_parameters(item, names);
        } else if constexpr (std::is_same_v<Form, Expression::Record>) {
          for (const RecordField& field : form.fields) collect_parameters(field.value, names);
        } else if constexpr (std::is_same_v<Form, Expression::Aggregate>) {
          if (form.argument) collect_parameters(*form.argument, names);
        }
      },
      expression.value);
}

Typed validate_expression_types(const Expression& expression, const QueryPlan& plan, std::string_view path) {
  if (const auto* property = std::get_if<Expression::Property>(&expression.value)) {
    const auto type = property_type(plan.parts, property->ref);
    if (!type) return std::optional<Json>{};
    return kind(*type);
  }
  if (const auto* binding = std::get_if<Expression::Binding>(&expression.value)) {
    return binding_descriptor(plan, binding->name);
  }
  if (const auto* parameter = std::get_if<Expression::Parameter>(&expression.value)) {
    const auto found = plan.parameters.find(parameter->name);
    // Not an error here: plan_query_fields_after_version reports unsupplied names after the
    // columns are typed.
    if (found == plan.parameters.end()) return std::optional<Json>{};
    return found->second;
  }
  if (const auto* list = std::get_if<Expression::List>(&expression.value)) {
    std::optional<Json> first;
    for (const Expression& item : list->items) {
      auto typed = validate_expression_types(item, plan, path);
      if (!typed) return typed;
      // An untyped item neither sets nor breaks the list's type: an integer, an untyped item and
      // another integer give a list of integer. An integer beside a float is refused.
      if (!*typed) continue;
      if (!first) {
        first = std::move(**typed);
      } else if (**typed != *first) {
        return std::unexpected(QueryError::make(QueryCode::query_type_mismatch, "query",
                                                "a list expression must be recursively homogeneous"));
      }
    }
    // Reached by an empty list and by one whose items are all untyped.
    if (!first) return std::optional<Json>{};
    return Json{{"kind", "list"}, {"elementType", std::move(*first)}};
  }
  if (const auto* record = std::get_if<Expression::Record>(&expression.value)) {
    Json fields = Json::array();
    for (const RecordField& field : record->fields) {
      auto typed = validate_expression_types(field.value, plan, path);
      if (!typed) return typed;
      // An untyped field is left out, so the descriptor may name fewer fields than the record has.
      if (*typed) fields.push_back(Json{{"name", field.name}, {"type", std::move(**typed)}});
    }
    return Json{{"kind", "record"}, {"fields", std::move(fields)}};
  }
  // The form left after the tests above; a form without its own test would make std::get throw
  // here.
  return aggregate_type(std::get<Expression::Aggregate>(expression.value), plan, path);
}

QueryError unsupplied_parameter(std::string_view name) {
  return refused(name, fmt::format("the query uses ${} but the request does not supply it", name));
}

namespace check_parameter_types {

Checked comparisons(const QueryPlan& plan, const QueryParameters& parameters, std::set<std::string>& used) {
  for (const Predicate& predicate : plan.predicates) {
    const auto* comparison = std::get_if<Comparison>(&predicate);
    if (comparison == nullptr) continue;
    // Recorded before the type is known, so a parameter compared with an untyped property is still
    // checked for being supplied at the end of planning.
    used.insert(comparison->parameter);
    const auto type = property_type(plan.parts, comparison->property);
    if (!type) continue;
    const auto supplied = parameters.find(comparison->parameter);
    if (supplied == parameters.end()) return std::unexpected(unsupplied_parameter(comparison->parameter));
    const std::string* given = string_member(supplied->second, "type");
    const std::string given_type = given != nullptr ? *given : std::string();
    // The names must match exactly, with no widening: a float property such as `x` of a contains
    // relationship refuses an integer parameter.
    if (given_type != *type) {
      return refuse(comparison->parameter,
                    fmt::format("`{}.{}` is {}, but ${} is {}", comparison->property.binding,
                                comparison->property.property, *type, comparison->parameter, given_type),
                    QueryCode::query_type_mismatch);
    }
  }
  return {};
}

Checked limit(const QueryPlan& plan, const QueryParameters& parameters, const QueryLimits& limits,
              std::set<std::string>& used) {
  if (!plan.limit) return {};
  const auto* parameter = std::get_if<LimitParameter>(&*plan.limit);
  // A LIMIT that is not a parameter is not examined here.
  if (parameter == nullptr) return {};
  used.insert(parameter->name);
  const auto supplied = parameters.find(parameter->name);
  if (supplied == parameters.end()) return std::unexpected(unsupplied_parameter(parameter->name));
  const std::string* type = string_member(supplied->second, "type");
  if (type == nullptr || *type != "integer") {
    return refuse(parameter->name, "a LIMIT parameter is a tagged integer", QueryCode::query_type_mismatch);
  }
  const std::string* text = string_member(supplied->second, "value");
  // "-5" is a valid integer parameter but has no unsigned reading, so it is refused here as a row
  // count.
  const auto rows = text != nullptr ? unsigned_decimal(*text) : std::nullopt;
  if (!rows) {
    return refuse(parameter->name, "a LIMIT parameter is a nonnegative integer", QueryCode::query_type_mismatch);
  }
  // The bound itself is allowed: with a maximum of 100 rows, "100" passes and "101" is refused.
  if (*rows > limits.max_result_rows) {
    return std::unexpected(QueryError::make(QueryCode::row_limit_exceeded, "query.limit",
                                            fmt::format("LIMIT may not exceed {}", limits.max_result_rows)));
  }
  return {};
}

}  // namespace check_parameter_types

}  // namespace vostrek::graph
