#include "graph_server/search_index/inventory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <lbug.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/value.h"

namespace vostrek::graph_server::search_index {

namespace {

using lbug::common::LogicalTypeID;
using nlohmann::json;
using schema::IndexElement;
using schema::Table;

// One writer for both sides, so that equal content gives equal bytes. Texts
// come from validated records; an invalid byte is replaced rather than
// thrown, the same way on both sides.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The writers below give the bytes `compact` gives, without building JSON
// values: reading back and reducing a large index is mostly this. Texts
// with bytes above ASCII still go through `compact`, whose handling of
// invalid sequences they keep.

// Whether the byte is written as itself inside a JSON string.
constexpr bool plain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

void append_string(std::string& out, std::string_view text) {
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out += compact(json(std::string(text)));
    return;
  }
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (plain_byte(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_strings(std::string& out, std::span<const std::string> texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    append_string(out, texts[i]);
  }
  out += ']';
}

// The normalised forms of the scalar kinds a stored property holds: what
// value::normalize_value and `compact` make of them.
std::string tagged_text(std::string_view text) {
  std::string out = R"({"type":"string","value":)";
  append_string(out, text);
  out += '}';
  return out;
}
std::string tagged_integer(std::int64_t number) { return fmt::format(R"({{"type":"integer","value":"{}"}})", number); }
std::string tagged_flag(bool flag) {
  return flag ? R"({"type":"boolean","value":true})" : R"({"type":"boolean","value":false})";
}
std::string tagged_null() { return R"({"type":"null"})"; }
// None for a value the normalisation refuses (not finite).
std::optional<std::string> tagged_double(double number) {
  if (!std::isfinite(number)) return std::nullopt;
  if (number == 0.0) number = 0.0;  // no negative zero, as the normalisation
  return R"({"type":"float","value":)" + json(number).dump() + "}";
}

std::string describe(const lbug::common::Value* value) {
  return value == nullptr ? std::string("no column") : value::debug_text(*value);
}

bool is_text(const lbug::common::Value* value) {
  return value != nullptr && !value->isNull() && value->getDataType().getLogicalTypeID() == LogicalTypeID::STRING;
}

std::expected<std::string, ChainedError> identity_text(const lbug::common::Value* value) {
  if (!is_text(value))
    return std::unexpected(ChainedError("search inventory identity was not a string: " + describe(value)));
  return value->getValue<std::string>();
}

std::expected<std::vector<std::string>, ChainedError> target_list(const lbug::common::Value* value) {
  const bool string_list =
      value != nullptr && !value->isNull() && value->getDataType().getLogicalTypeID() == LogicalTypeID::LIST &&
      lbug::common::ListType::getChildType(value->getDataType()).getLogicalTypeID() == LogicalTypeID::STRING;
  if (!string_list) {
    return std::unexpected(ChainedError("search inventory publication list was not a string list: " + describe(value)));
  }
  std::vector<std::string> out;
  const auto size = lbug::common::NestedVal::getChildrenSize(value);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto text = identity_text(lbug::common::NestedVal::getChildVal(value, i));
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::string, ChainedError> property_text(const lbug::common::Value& stored) {
  if (stored.isNull()) return tagged_null();
  switch (stored.getDataType().getLogicalTypeID()) {
    case LogicalTypeID::STRING:
      return tagged_text(stored.strVal);
    case LogicalTypeID::INT64:
      return tagged_integer(stored.getValue<std::int64_t>());
    case LogicalTypeID::BOOL:
      return tagged_flag(stored.getValue<bool>());
    case LogicalTypeID::DOUBLE:
      if (auto text = tagged_double(stored.getValue<double>())) return std::move(*text);
      break;
    default:
      break;
  }
  // Everything else, and what it refuses, as the normalisation has it.
  auto tagged = value::normalize_value(stored, {});
  if (!tagged) return std::unexpected(ChainedError(tagged.error().display()));
  return compact(*tagged);
}

std::string node_statement(Table table) {
  std::string columns;
  for (const auto name : schema::property_names(table)) columns += fmt::format("n.{},", name);
  return fmt::format("MATCH (n:{}) RETURN n.id,{}n.published_targets", schema::table_name(table), columns);
}

std::string relationship_statement(Table table) {
  std::vector<std::string> columns;
  for (const auto name : schema::property_names(table)) columns.push_back(fmt::format("r.{}", name));
  return fmt::format("MATCH (a)-[r:{}]->(b) RETURN r.id,a.id,b.id,{},r.published_targets", schema::table_name(table),
                     fmt::join(columns, ","));
}

// Reads one table into entries. A plain query: unlike a prepared statement
// it leaves nothing cached in the connection.
std::expected<void, ChainedError> read_table(lbug::main::Connection& connection, Table table,
                                             std::vector<std::string>& entries) {
  const bool relationship = schema::is_relationship(table);
  const auto statement = relationship ? relationship_statement(table) : node_statement(table);
  auto result = connection.query(statement);
  if (!result->isSuccess()) {
    return std::unexpected(ChainedError(result->getErrorMessage()).context("Dodovad statement failed: " + statement));
  }
  const auto keys = relationship ? 3u : 1u;
  const auto names = schema::property_names(table);
  const auto columns = keys + names.size() + 1;
  // The entry's text is written as it is read: `encode_inventory_entry`
  // of the same identity, properties and targets.
  std::string head = "[";
  append_string(head, relationship ? "relationship" : "node");
  head += ',';
  append_string(head, schema::table_name(table));
  std::array<std::string, 3> ids;
  while (result->hasNext()) {
    const auto row = result->getNext();
    if (row->len() != columns) {
      return std::unexpected(ChainedError("search inventory property count did not match its schema"));
    }
    for (std::uint32_t column = 0; column < keys; ++column) {
      auto id = identity_text(row->getValue(column));
      if (!id) return std::unexpected(std::move(id.error()));
      ids[column] = std::move(*id);
    }
    if (table == Table::connected && ids[2] < ids[1]) std::swap(ids[1], ids[2]);
    std::string entry = "[";
    entry += head;
    for (std::uint32_t column = 0; column < keys; ++column) {
      entry += ',';
      append_string(entry, ids[column]);
    }
    entry += "],[";
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      auto text = property_text(*row->getValue(keys + i));
      if (!text) return std::unexpected(std::move(text.error()));
      if (i != 0) entry += ',';
      entry += '[';
      append_string(entry, names[i]);
      entry += ',';
      append_string(entry, *text);
      entry += ']';
    }
    entry += "],";
    auto targets = target_list(row->getValue(static_cast<std::uint32_t>(columns - 1)));
    if (!targets) return std::unexpected(std::move(targets.error()));
    std::ranges::sort(*targets);
    append_strings(entry, *targets);
    entry += ']';
    entries.push_back(std::move(entry));
  }
  return {};
}

InventoryIdentity element_identity(const IndexElement& element) {
  const auto table = std::string(schema::table_name(element.table));
  if (!schema::is_relationship(element.table)) return {"node", table, element.id};
  auto from = element.from;
  auto to = element.to;
  if (element.table == Table::connected && to < from) std::swap(from, to);
  return {"relationship", table, element.id, std::move(from), std::move(to)};
}

// The value the write binds, read back as the reading side reads it.
InventoryProperties element_properties(const IndexElement& element) {
  InventoryProperties out;
  const auto names = schema::property_names(element.table);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto text = property_text(*schema::engine_value(element.properties.at(i)));
    // Only texts, integers, doubles, flags and typed nulls are built here.
    if (!text) throw std::logic_error("canonical search inventory value: " + text.error().full());
    out.emplace_back(std::string(names[i]), std::move(*text));
  }
  return out;
}

// The text of a property value as `property_text` reads the stored one.
std::string canonical_property_text(const schema::PropertyValue& value) {
  struct Visit {
    std::string operator()(const std::string& text) const { return tagged_text(text); }
    std::string operator()(std::int64_t number) const { return tagged_integer(number); }
    std::string operator()(double number) const {
      auto text = tagged_double(number);
      // Coordinates come from validated records, which are finite.
      if (!text) throw std::logic_error("canonical search inventory value: a coordinate is not finite");
      return std::move(*text);
    }
    std::string operator()(bool flag) const { return tagged_flag(flag); }
    std::string operator()(schema::NullInt64) const { return tagged_null(); }
  };
  return std::visit(Visit{}, value);
}

// element_properties as the entry's JSON text of pairs, appended.
void append_properties(std::string& out, const IndexElement& element) {
  const auto names = schema::property_names(element.table);
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    append_string(out, names[i]);
    out += ',';
    append_string(out, canonical_property_text(element.properties.at(i)));
    out += ']';
  }
  out += ']';
}

void add_element(InventoryMap& map, const IndexElement& element, const std::set<std::string>& targets) {
  add_inventory(map, element_identity(element), element_properties(element), targets);
}

struct DecodedEntry {
  json identity;
  json properties;
  std::vector<std::string> targets;
};

bool all_strings(const json& array) {
  return array.is_array() && std::ranges::all_of(array, [](const json& each) { return each.is_string(); });
}

std::expected<DecodedEntry, ChainedError> decode_entry(const std::string& entry) {
  const auto fail = [](std::string why) {
    return std::unexpected(ChainedError(std::move(why)).context("decode search inventory entry"));
  };
  auto parsed = json::parse(entry, nullptr, false);
  if (parsed.is_discarded()) return fail("not JSON: " + entry);
  const bool shaped =
      parsed.is_array() && parsed.size() == 3 && all_strings(parsed[0]) && parsed[1].is_array() &&
      std::ranges::all_of(parsed[1], [](const json& pair) { return all_strings(pair) && pair.size() == 2; }) &&
      all_strings(parsed[2]);
  if (!shaped) return fail("not [identity, properties, targets]: " + entry);
  return DecodedEntry{.identity = std::move(parsed[0]),
                      .properties = std::move(parsed[1]),
                      .targets = parsed[2].get<std::vector<std::string>>()};
}

}  // namespace

std::expected<std::vector<std::string>, ChainedError> SearchInventory::projection(graph::SearchTarget target) const {
  const auto text = target.to_string();
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    auto decoded = decode_entry(entry);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (std::ranges::find(decoded->targets, text) == decoded->targets.end()) continue;
    out.push_back(compact(json::array({std::move(decoded->identity), std::move(decoded->properties)})));
  }
  std::ranges::stable_sort(out);
  return out;
}

std::expected<std::set<std::string>, ChainedError> SearchInventory::target_names() const {
  std::set<std::string> out;
  for (const auto& entry : entries) {
    auto decoded = decode_entry(entry);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.insert(decoded->targets.begin(), decoded->targets.end());
  }
  return out;
}

std::expected<std::map<std::string, std::vector<std::string>>, ChainedError> SearchInventory::projections() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& entry : entries) {
    auto decoded = decode_entry(entry);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const auto projected = compact(json::array({std::move(decoded->identity), std::move(decoded->properties)}));
    std::sort(decoded->targets.begin(), decoded->targets.end());
    const auto last = std::unique(decoded->targets.begin(), decoded->targets.end());
    for (auto target = decoded->targets.begin(); target != last; ++target) out[*target].push_back(projected);
  }
  for (auto& [target, projection] : out) std::ranges::stable_sort(projection);
  return out;
}

std::expected<SearchInventory, ChainedError> physical_inventory(lbug::main::Connection& connection) {
  SearchInventory inventory;
  for (const auto table :
       {Table::content, Table::layer, Table::connected, Table::contains, Table::expands, Table::references}) {
    auto read = read_table(connection, table, inventory.entries);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // Equal entries are the same bytes: no need for a stable order.
  std::ranges::sort(inventory.entries);
  return inventory;
}

SearchInventory canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures) {
  // As add_inventory gathers them: one entry per identity, the later
  // closure's properties, every target. Each element written is one record
  // whose identity and property texts lie in two long buffers; sorting the
  // records by identity brings each identity's records together in the
  // order they were written.
  struct Record {
    std::size_t identity;    // offset in `identities`
    std::size_t properties;  // offset in `properties`
    std::uint32_t identity_size;
    std::uint32_t properties_size;
    std::uint32_t closure;  // its targets: target_lists[closure]
  };
  std::vector<std::vector<std::string>> target_lists;
  target_lists.reserve(closures.size());
  std::string identities;
  std::string properties;
  std::vector<Record> records;
  const auto add = [&](const IndexElement& element) {
    Record record{.identity = identities.size(),
                  .properties = properties.size(),
                  .identity_size = 0,
                  .properties_size = 0,
                  .closure = static_cast<std::uint32_t>(target_lists.size() - 1)};
    identities += '[';
    append_string(identities, schema::is_relationship(element.table) ? "relationship" : "node");
    identities += ',';
    append_string(identities, schema::table_name(element.table));
    identities += ',';
    append_string(identities, element.id);
    if (schema::is_relationship(element.table)) {
      const bool swap = element.table == Table::connected && element.to < element.from;
      identities += ',';
      append_string(identities, swap ? element.to : element.from);
      identities += ',';
      append_string(identities, swap ? element.from : element.to);
    }
    identities += ']';
    append_properties(properties, element);
    record.identity_size = static_cast<std::uint32_t>(identities.size() - record.identity);
    record.properties_size = static_cast<std::uint32_t>(properties.size() - record.properties);
    records.push_back(record);
  };
  const auto add_action = [&add](const graph::GraphAction& action) {
    if (const auto element = schema::action_element(action)) add(*element);
  };
  for (const auto& closure : closures) {
    auto& targets = target_lists.emplace_back(schema::target_texts(closure.targets));
    std::ranges::sort(targets);
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    const auto& publication = closure.publication;
    add(schema::content_element(publication.interaction));
    for (const auto& resolved : publication.layers) {
      add(schema::layer_element(resolved.layer));
      for (const auto& node : resolved.nodes) add(schema::content_element(node));
      for (const auto& membership : schema::membership_elements(resolved.layer)) add(membership);
      for (const auto& edge : resolved.edges) add(schema::edge_element(edge));
      for (const auto& action : resolved.actions) add_action(action);
    }
    if (publication.root_action) add_action(*publication.root_action);
  }
  const auto identity_of = [&identities](const Record& record) {
    return std::string_view(identities).substr(record.identity, record.identity_size);
  };
  // Records are written in closure order, so the position breaks ties.
  std::vector<std::uint32_t> order(records.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    const auto left = identity_of(records[a]);
    const auto right = identity_of(records[b]);
    return left != right ? left < right : a < b;
  });
  // Identities are distinct JSON arrays, none the start of another, so
  // their order is the order of the entries they begin.
  SearchInventory inventory;
  std::vector<std::string> merged;
  std::vector<std::string> union_of;
  for (std::size_t first = 0; first < order.size();) {
    const auto identity = identity_of(records[order[first]]);
    std::size_t last = first + 1;
    while (last < order.size() && identity_of(records[order[last]]) == identity) ++last;
    const Record& latest = records[order[last - 1]];
    const std::vector<std::string>* targets = &target_lists[records[order[first]].closure];
    for (std::size_t i = first + 1; i < last; ++i) {
      const auto& more = target_lists[records[order[i]].closure];
      if (&more == targets || more == *targets) continue;
      union_of.clear();
      std::ranges::set_union(*targets, more, std::back_inserter(union_of));
      std::swap(merged, union_of);
      targets = &merged;
    }
    std::string entry;
    entry.reserve(identity.size() + latest.properties_size + 64);
    entry += '[';
    entry += identity;
    entry += ',';
    entry.append(properties, latest.properties, latest.properties_size);
    entry += ',';
    append_strings(entry, *targets);
    entry += ']';
    inventory.entries.push_back(std::move(entry));
    first = last;
  }
  return inventory;
}

void add_inventory(InventoryMap& map, InventoryIdentity identity, InventoryProperties properties,
                   const std::set<std::string>& targets) {
  auto& item = map[std::move(identity)];
  item.properties = std::move(properties);
  item.targets.insert(targets.begin(), targets.end());
}

void add_action_inventory(InventoryMap& map, const graph::GraphAction& action, const std::set<std::string>& targets) {
  if (const auto element = schema::action_element(action)) add_element(map, *element, targets);
}

std::string encode_inventory_entry(const InventoryIdentity& identity, const InventoryProperties& properties,
                                   std::vector<std::string> targets) {
  std::ranges::stable_sort(targets);
  std::string out = "[";
  append_strings(out, identity);
  out += ",[";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    append_string(out, properties[i].first);
    out += ',';
    append_string(out, properties[i].second);
    out += ']';
  }
  out += "],";
  append_strings(out, targets);
  out += ']';
  return out;
}

}  // namespace vostrek::graph_server::search_index
