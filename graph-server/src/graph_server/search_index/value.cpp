/*
 * Turns the embedded engine's result values into tagged JSON by recursion over their types.
 * normalize_value picks the case; lists, records and paths hand their parts back to it or to the
 * node and relationship methods, and the first failure travels up unchanged and ends the whole
 * conversion. Relationships carry internal node ids, so index_endpoint_nodes must have filled the
 * EndpointIndex beforehand; the conversion only reads it. A list's shape is derived twice, by
 * list_descriptor from the engine type and by normalized_descriptor from the JSON produced, and
 * the two must agree.
 */
#include "graph_server/search_index/value.h"

#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <lbug.hpp>
#include <nlohmann/json.hpp>

namespace vostrek::graph_server::search_index::value {

namespace {

using lbug::common::LogicalType;
using lbug::common::LogicalTypeID;
using lbug::common::Value;
using nlohmann::json;

// The result converts to a std::expected of whatever value type the caller returns, so one helper
// ends methods that give JSON, text or a pointer.
std::unexpected<NormalizeFailure> fail(NormalizeFailureKind kind, std::string detail) {
  return std::unexpected(NormalizeFailure{.kind = kind, .detail = std::move(detail)});
}

std::unexpected<NormalizeFailure> invalid(std::string detail) {
  return fail(NormalizeFailureKind::invalid_engine_value, std::move(detail));
}

LogicalTypeID type_of(const Value& value) { return value.getDataType().getLogicalTypeID(); }

// False for a null pointer, an engine null and a value of another type, so asking for false is not
// the opposite of asking for true: an engine null fails both. The type is tested before
// getValue<bool>() reads the value.
bool is_boolean(const Value* value, bool expected) {
  return value != nullptr && !value->isNull() && type_of(*value) == LogicalTypeID::BOOL &&
         value->getValue<bool>() == expected;
}

bool is_empty_text(const Value& value) {
  return !value.isNull() && type_of(value) == LogicalTypeID::STRING && value.getValue<std::string>().empty();
}

// Table and offset form the key together, since offsets are counted per table and nodes of two
// tables can share one.
EngineNodeId engine_id(const Value& id) {
  const auto internal = id.getValue<lbug::common::internalID_t>();
  return EngineNodeId{.table = internal.tableID, .offset = internal.offset};
}

// Anything that is not a NODE is read as a REL, so callers must pass one of the two. Both callers
// read the "id" property first, which fails for a null and for other types.
std::string label_of(const Value& element) {
  const auto* label = type_of(element) == LogicalTypeID::NODE ? lbug::common::NodeVal::getLabelVal(&element)
                                                              : lbug::common::RelVal::getLabelVal(&element);
  return label->getValue<std::string>();
}

// The number goes out as decimal text, because a JSON reader that holds numbers as doubles loses
// digits above 2^53: 9007199254740993 would come back as 9007199254740992.
json tagged_integer(std::int64_t number) { return json{{"type", "integer"}, {"value", std::to_string(number)}}; }

std::expected<json, NormalizeFailure> tagged_float(double number) {
  // JSON has no form for NaN or infinity, and nlohmann would write them as null, so they fail
  // here.
  if (!std::isfinite(number)) return invalid("engine returned a nonfinite float");
  if (number == 0.0) number = 0.0;  // no negative zero on the wire
  return json{{"type", "float"}, {"value", number}};
}

std::expected<json, NormalizeFailure> tagged_int128(const lbug::common::int128_t& number) {
  // In range exactly when the high word is the sign extension of the low.
  const bool negative_low = (number.low >> 63) != 0;
  // -1 has a low word of all ones and a high word of -1, and passes. 2^63 has a high word of 0 but
  // the top bit of its low word set, so -1 is expected and it fails instead of wrapping to a
  // negative number.
  if (number.high != (negative_low ? -1 : 0)) {
    return fail(NormalizeFailureKind::integer_overflow, "engine integer exceeded signed 64-bit range");
  }
  return tagged_integer(static_cast<std::int64_t>(number.low));
}

// Record fields and element properties share this shape; normalized_descriptor reads the same two
// member names back from records.
json field(std::string name, json value) { return json{{"name", std::move(name)}, {"value", std::move(value)}}; }

// The element type is described before any element is read, so a list of an unsupported type fails
// even when empty, and an empty list of a supported type still states its elementType.
std::expected<json, NormalizeFailure> normalize_list(const Value& list, const EndpointIndex& endpoints) {
  const auto& element_type = lbug::common::ListType::getChildType(list.getDataType());
  auto descriptor = list_descriptor(element_type);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));

  json values = json::array();
  const auto size = lbug::common::NestedVal::getChildrenSize(&list);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto element = normalize_value(*lbug::common::NestedVal::getChildVal(&list, i), endpoints);
    if (!element) return std::unexpected(std::move(element.error()));
    values.push_back(std::move(*element));
  }
  // A node's descriptor says which of the two node types it is only once
  // an element shows it.
  if (element_type.getLogicalTypeID() == LogicalTypeID::NODE && !values.empty()) {
    *descriptor = normalized_descriptor(values.front());
  }
  // Whole descriptors are compared, nested parts included. A null element is tagged "null", so [1,
  // null] in an INT64 list sets {"kind": "null"} against {"kind": "integer"} and fails.
  for (const auto& element : values) {
    if (normalized_descriptor(element) != *descriptor) {
      return fail(NormalizeFailureKind::heterogeneous_list,
                  "engine list values did not match one recursive element descriptor");
    }
  }
  return json{{"elementType", std::move(*descriptor)}, {"type", "list"}, {"values", std::move(values)}};
}

// Fields keep the order of the engine's struct type, which list_descriptor follows too; a list of
// records matches its descriptor only while both orders agree.
std::expected<json, NormalizeFailure> normalize_struct(const Value& record, const EndpointIndex& endpoints) {
  const auto names = lbug::common::StructType::getFieldNames(record.getDataType());
  const auto size = std::min<std::size_t>(names.size(), lbug::common::NestedVal::getChildrenSize(&record));
  // Holds views into names, which must stay alive and unchanged through the loop.
  std::set<std::string_view> seen;
  json fields = json::array();
  for (std::size_t i = 0; i < size; ++i) {
    // The fields go into an array, which would keep both entries of a repeated name, so the check
    // has to be made here.
    if (!seen.insert(names[i]).second) {
      return fail(NormalizeFailureKind::duplicate_record_field, "engine record contained a duplicate field");
    }
    auto tagged =
        normalize_value(*lbug::common::NestedVal::getChildVal(&record, static_cast<std::uint32_t>(i)), endpoints);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    fields.push_back(field(names[i], std::move(*tagged)));
  }
  return json{{"fields", std::move(fields)}, {"type", "record"}};
}

// Vertices need no endpoint index, but relationships do: their ends are looked up there and not
// among the path's own nodes. One failing part fails the whole path.
std::expected<json, NormalizeFailure> normalize_path(const Value& path, const EndpointIndex& endpoints) {
  const auto* nodes = lbug::common::RecursiveRelVal::getNodes(&path);
  const auto* relationships = lbug::common::RecursiveRelVal::getRels(&path);
  json vertices = json::array();
  for (std::uint32_t i = 0; i < lbug::common::NestedVal::getChildrenSize(nodes); ++i) {
    auto node = normalize_node(*lbug::common::NestedVal::getChildVal(nodes, i));
    if (!node) return std::unexpected(std::move(node.error()));
    vertices.push_back(std::move(*node));
  }
  json edges = json::array();
  for (std::uint32_t i = 0; i < lbug::common::NestedVal::getChildrenSize(relationships); ++i) {
    auto relationship = normalize_relationship(*lbug::common::NestedVal::getChildVal(relationships, i), endpoints);
    if (!relationship) return std::unexpected(std::move(relationship.error()));
    edges.push_back(std::move(*relationship));
  }
  return json{{"relationships", std::move(edges)}, {"type", "path"}, {"vertices", std::move(vertices)}};
}

// Null from property() means the element has no such property, and is a failure. A property that
// exists but holds an engine null is returned, and the caller decides what that means.
std::expected<const Value*, NormalizeFailure> required_property(const Value& element, std::string_view name) {
  const auto* found = property(element, name);
  if (found == nullptr) return invalid(fmt::format("missing physical property {}", name));
  return found;
}

struct Exposed {
  std::string_view name;      // on the wire
  std::string_view physical;  // in the index
};

// The order of entries is the order of the properties in the JSON array, so moving one changes the
// output.
constexpr Exposed action_properties[] = {
    {"source_layer_id", "source_layer_id"}, {"label", "label"},       {"variant", "variant"}, {"icon", "icon"},
    {"description", "description"},         {"relation", "relation"}, {"state", "state"},
};
// normalize_relationship tests for x and y by their wire names, so renaming them here would send
// them even when has_xy is not true.
constexpr Exposed contains_properties[] = {{"order", "member_order"}, {"x", "x"}, {"y", "y"}};
constexpr Exposed connected_properties[] = {{"state", "state"}};

}  // namespace

// A null leaves out the value text and reads "null STRING", which keeps it apart from a string
// that is empty.
std::string debug_text(const Value& value) {
  const auto type = value.getDataType().toString();
  if (value.isNull()) return fmt::format("null {}", type);
  return fmt::format("{} {}", type, value.toString());
}

// Compares names one by one and stops at the first match, so each lookup costs a pass over the
// properties. The type is settled first because the NodeVal and RelVal accessors each expect their
// own kind of value.
const Value* property(const Value& element, std::string_view name) {
  if (element.isNull()) return nullptr;
  const auto type = type_of(element);
  if (type == LogicalTypeID::NODE) {
    const auto count = lbug::common::NodeVal::getNumProperties(&element);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (lbug::common::NodeVal::getPropertyName(&element, i) == name) {
        return lbug::common::NodeVal::getPropertyVal(&element, i);
      }
    }
  } else if (type == LogicalTypeID::REL) {
    const auto count = lbug::common::RelVal::getNumProperties(&element);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (lbug::common::RelVal::getPropertyName(&element, i) == name) {
        return lbug::common::RelVal::getPropertyVal(&element, i);
      }
    }
  }
  return nullptr;
}

// Stricter than required_property: an engine null or a value of another type fails as well, with
// the value in the detail. An empty text passes.
std::expected<std::string, NormalizeFailure> string_property(const Value& element, std::string_view name) {
  auto found = required_property(element, name);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& value = **found;
  if (value.isNull() || type_of(value) != LogicalTypeID::STRING) {
    return invalid(fmt::format("physical property {} was not a string: {}", name, debug_text(value)));
  }
  return value.getValue<std::string>();
}

std::expected<json, NormalizeFailure> normalize_value(const Value& value, const EndpointIndex& endpoints) {
  // Tested before the type, so a null of a type with no case below still passes, where a non-null
  // value of that type would fail.
  if (value.isNull()) return json{{"type", "null"}};
  switch (type_of(value)) {
    case LogicalTypeID::BOOL:
      return json{{"type", "boolean"}, {"value", value.getValue<bool>()}};
    case LogicalTypeID::INT64:
      return tagged_integer(value.getValue<std::int64_t>());
    case LogicalTypeID::INT128:
      return tagged_int128(value.getValue<lbug::common::int128_t>());
    case LogicalTypeID::DOUBLE:
      return tagged_float(value.getValue<double>());
    case LogicalTypeID::FLOAT:
      // Widening keeps the exact single-precision value, so a FLOAT of 0.1 goes out as
      // 0.10000000149011612.
      return tagged_float(static_cast<double>(value.getValue<float>()));
    case LogicalTypeID::STRING:
      return json{{"type", "string"}, {"value", value.getValue<std::string>()}};
    case LogicalTypeID::LIST:
      return normalize_list(value, endpoints);
    case LogicalTypeID::STRUCT:
      return normalize_struct(value, endpoints);
    case LogicalTypeID::NODE:
      return normalize_node(value);
    case LogicalTypeID::REL:
      return normalize_relationship(value, endpoints);
    case LogicalTypeID::RECURSIVE_REL:
      return normalize_path(value, endpoints);
    // Nothing is converted by default: an INT32, for one, fails here and is not widened to an
    // integer.
    default:
      return invalid("unsupported v1 engine value: " + debug_text(value));
  }
}

// The label picks both the JSON type and the properties shown; other stored properties stay out of
// the output. An unknown label fails, so a new node table has to be added here before its nodes
// can be returned.
std::expected<json, NormalizeFailure> normalize_node(const Value& node) {
  auto id = string_property(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto label = label_of(node);

  std::string type;
  std::span<const std::string_view> exposed;
  static constexpr std::string_view content_properties[] = {"kind", "icon", "title", "detail", "state"};
  static constexpr std::string_view layer_properties[] = {"state", "layout_version"};
  if (label == "Content") {
    type = "node";
    exposed = content_properties;
  } else if (label == "Layer") {
    type = "layer";
    exposed = layer_properties;
  } else {
    return invalid("unexpected node label " + label);
  }

  // An empty index is enough for properties that hold no relationship; one that did would fail as
  // not indexed.
  const EndpointIndex no_endpoints;
  json properties = json::array();
  for (const auto name : exposed) {
    // Only a has_layout of exactly false hides layout_version; a null or a value of another type
    // leaves it in. The skip comes before the lookup, so a hidden layout_version need not exist at
    // all.
    if (name == "layout_version") {
      auto has_layout = required_property(node, "has_layout");
      if (!has_layout) return std::unexpected(std::move(has_layout.error()));
      if (is_boolean(*has_layout, false)) continue;
    }
    auto stored = required_property(node, name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An empty text stays in the output here, while normalize_relationship leaves such a property
    // out.
    auto tagged = normalize_value(**stored, no_endpoints);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    properties.push_back(field(std::string(name), std::move(*tagged)));
  }
  return json{{"id", std::move(*id)}, {"kind", label}, {"properties", std::move(properties)}, {"type", type}};
}

std::expected<json, NormalizeFailure> normalize_relationship(const Value& relationship,
                                                             const EndpointIndex& endpoints) {
  auto id = string_property(relationship, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // An end that is not in the index fails the relationship, so a query that returns one must also
  // return both of its nodes somewhere in the result.
  const auto source = endpoints.find(engine_id(*lbug::common::RelVal::getSrcNodeIDVal(&relationship)));
  if (source == endpoints.end()) return invalid("relationship source identity was not indexed");
  const auto destination = endpoints.find(engine_id(*lbug::common::RelVal::getDstNodeIDVal(&relationship)));
  if (destination == endpoints.end()) return invalid("relationship destination identity was not indexed");

  const auto label = label_of(relationship);
  std::string start = source->second;
  std::string end = destination->second;
  bool directed = true;
  bool shows_xy = false;
  std::span<const Exposed> exposed;
  if (label == "EXPANDS" || label == "REFERENCES") {
    exposed = action_properties;
  } else if (label == "CONTAINS") {
    auto has_xy = required_property(relationship, "has_xy");
    if (!has_xy) return std::unexpected(std::move(has_xy.error()));
    // Anything but a true boolean, null included, hides x and y; has_layout on nodes has the
    // opposite default.
    shows_xy = is_boolean(*has_xy, true);
    exposed = contains_properties;
  } else if (label == "CONNECTED") {
    // The stored direction means nothing.
    directed = false;
    // Ordering the ends gives the same output whichever way the edge was stored: content:9 to
    // content:2 becomes start content:2 and end content:9. The comparison is of text, so
    // content:10 comes before content:9.
    if (start > end) std::swap(start, end);
    exposed = connected_properties;
  } else {
    return invalid("unexpected relationship kind " + label);
  }

  json properties = json::array();
  for (const auto& each : exposed) {
    // Coming before the lookup, this lets a relationship without coordinates lack the x and y
    // properties altogether.
    if ((each.name == "x" || each.name == "y") && !shows_xy) continue;
    auto stored = required_property(relationship, each.physical);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An empty text counts as absent. An engine null does not, and goes out as {"type": "null"}.
    if (is_empty_text(**stored)) continue;
    auto tagged = normalize_value(**stored, endpoints);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    properties.push_back(field(std::string(each.name), std::move(*tagged)));
  }
  return json{{"directed", directed},     {"end", std::move(end)},     {"id", std::move(*id)},  {"kind", label},
              {"properties", properties}, {"start", std::move(start)}, {"type", "relationship"}};
}

// Works from the static type alone and sees no value: a node type gives "node" whatever its label,
// which normalize_list replaces once it has an element. INT128 has no case, so a list of them
// fails although a single one in range passes normalize_value.
std::expected<json, NormalizeFailure> list_descriptor(const LogicalType& element_type) {
  switch (element_type.getLogicalTypeID()) {
    case LogicalTypeID::BOOL:
      return json{{"kind", "boolean"}};
    case LogicalTypeID::INT64:
      return json{{"kind", "integer"}};
    case LogicalTypeID::DOUBLE:
    case LogicalTypeID::FLOAT:
      return json{{"kind", "float"}};
    case LogicalTypeID::STRING:
      return json{{"kind", "string"}};
    case LogicalTypeID::LIST: {
      // The caller passes a list's element type, not the list. For a list of INT64 lists this
      // gives {"elementType": {"kind": "integer"}, "kind": "list"}.
      auto inner = list_descriptor(lbug::common::ListType::getChildType(element_type));
      if (!inner) return inner;
      return json{{"elementType", std::move(*inner)}, {"kind", "list"}};
    }
    case LogicalTypeID::STRUCT: {
      json fields = json::array();
      // One unsupported field type, at any depth, fails the whole record type.
      for (const auto& each : lbug::common::StructType::getFields(element_type)) {
        auto type = list_descriptor(each.getType());
        if (!type) return type;
        fields.push_back(json{{"name", each.getName()}, {"type", std::move(*type)}});
      }
      return json{{"fields", std::move(fields)}, {"kind", "record"}};
    }
    case LogicalTypeID::NODE:
      return json{{"kind", "node"}};
    case LogicalTypeID::REL:
      return json{{"kind", "relationship"}};
    case LogicalTypeID::RECURSIVE_REL:
      return json{{"kind", "path"}};
    default:
      return invalid("unsupported v1 list descriptor: " + element_type.toString());
  }
}

// Must mirror list_descriptor member for member, since normalize_list compares the two for
// equality. {"type": "integer", "value": "5"} gives {"kind": "integer"}, as INT64 does there.
// Malformed input raises no failure but gets the kind "invalid", which list_descriptor does not
// produce, so the comparison catches it.
json normalized_descriptor(const json& tagged) {
  const auto type = tagged.is_object() ? tagged.find("type") : tagged.end();
  if (!tagged.is_object() || type == tagged.end() || !type->is_string()) return json{{"kind", "invalid"}};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "record") {
    json fields = json::array();
    if (const auto found = tagged.find("fields"); found != tagged.end() && found->is_array()) {
      for (const auto& each : *found) {
        const auto name = each.find("name");
        const auto value = each.find("value");
        // A missing name becomes a JSON null. A missing value is passed on as null, which is no
        // object and so comes back as {"kind": "invalid"}.
        fields.push_back(json{{"name", name != each.end() ? *name : json()},
                              {"type", normalized_descriptor(value != each.end() ? *value : json())}});
      }
    }
    return json{{"fields", std::move(fields)}, {"kind", "record"}};
  }
  if (kind == "list") {
    // A tagged list already carries the element descriptor that normalize_list settled on, so it
    // is copied without visiting the values.
    const auto element = tagged.find("elementType");
    return json{{"elementType", element != tagged.end() ? *element : json()}, {"kind", "list"}};
  }
  return json{{"kind", kind}};
}

// Walks nested values down to their nodes. Entries added before a failure stay in endpoints, so
// the map is not to be used after one.
std::expected<void, NormalizeFailure> index_endpoint_nodes(const Value& value, EndpointIndex& endpoints) {
  if (value.isNull()) return {};
  switch (type_of(value)) {
    case LogicalTypeID::NODE: {
      auto id = string_property(value, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      endpoints.insert_or_assign(engine_id(*lbug::common::NodeVal::getNodeIDVal(&value)), std::move(*id));
      return {};
    }
    case LogicalTypeID::RECURSIVE_REL:
      // The path's nodes come as one nested value, so this call ends up in the child loop below.
      return index_endpoint_nodes(*lbug::common::RecursiveRelVal::getNodes(&value), endpoints);
    case LogicalTypeID::LIST:
    case LogicalTypeID::STRUCT: {
      const auto size = lbug::common::NestedVal::getChildrenSize(&value);
      for (std::uint32_t i = 0; i < size; ++i) {
        auto indexed = index_endpoint_nodes(*lbug::common::NestedVal::getChildVal(&value, i), endpoints);
        if (!indexed) return indexed;
      }
      return {};
    }
    // A relationship lands here too: it holds only the internal ids of its ends, not their public
    // identities, and adds nothing.
    default:
      return {};
  }
}

}  // namespace vostrek::graph_server::search_index::value
