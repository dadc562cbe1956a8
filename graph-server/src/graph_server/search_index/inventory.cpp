#include "graph_server/search_index/inventory.h"

#include <algorithm>
#include <array>
#include <span>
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
  auto tagged = value::normalize_value(stored, {});
  if (!tagged) return std::unexpected(ChainedError(tagged.error().display()));
  return compact(*tagged);
}

// The table's property names paired with the row's columns from `first`.
std::expected<InventoryProperties, ChainedError> named_properties(lbug::processor::FlatTuple& row, Table table,
                                                                  std::uint32_t first) {
  InventoryProperties out;
  std::uint32_t column = first;
  for (const auto name : schema::property_names(table)) {
    auto text = property_text(*row.getValue(column++));
    if (!text) return std::unexpected(std::move(text.error()));
    out.emplace_back(std::string(name), std::move(*text));
  }
  return out;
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
  const auto columns = keys + schema::property_names(table).size() + 1;
  while (result->hasNext()) {
    const auto row = result->getNext();
    if (row->len() != columns) {
      return std::unexpected(ChainedError("search inventory property count did not match its schema"));
    }
    InventoryIdentity identity{relationship ? "relationship" : "node", std::string(schema::table_name(table))};
    for (std::uint32_t column = 0; column < keys; ++column) {
      auto id = identity_text(row->getValue(column));
      if (!id) return std::unexpected(std::move(id.error()));
      identity.push_back(std::move(*id));
    }
    if (table == Table::connected && identity[4] < identity[3]) std::swap(identity[3], identity[4]);
    auto properties = named_properties(*row, table, keys);
    if (!properties) return std::unexpected(std::move(properties.error()));
    auto targets = target_list(row->getValue(static_cast<std::uint32_t>(columns - 1)));
    if (!targets) return std::unexpected(std::move(targets.error()));
    entries.push_back(encode_inventory_entry(identity, *properties, std::move(*targets)));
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

std::expected<SearchInventory, ChainedError> physical_inventory(lbug::main::Connection& connection) {
  SearchInventory inventory;
  for (const auto table :
       {Table::content, Table::layer, Table::connected, Table::contains, Table::expands, Table::references}) {
    auto read = read_table(connection, table, inventory.entries);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  std::ranges::stable_sort(inventory.entries);
  return inventory;
}

SearchInventory canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures) {
  InventoryMap map;
  for (const auto& closure : closures) {
    const auto texts = schema::target_texts(closure.targets);
    const std::set<std::string> targets(texts.begin(), texts.end());
    const auto& publication = closure.publication;
    add_element(map, schema::content_element(publication.interaction), targets);
    for (const auto& resolved : publication.layers) {
      add_element(map, schema::layer_element(resolved.layer), targets);
      for (const auto& node : resolved.nodes) add_element(map, schema::content_element(node), targets);
      for (const auto& membership : schema::membership_elements(resolved.layer)) add_element(map, membership, targets);
      for (const auto& edge : resolved.edges) add_element(map, schema::edge_element(edge), targets);
      for (const auto& action : resolved.actions) add_action_inventory(map, action, targets);
    }
    if (publication.root_action) add_action_inventory(map, *publication.root_action, targets);
  }
  SearchInventory inventory;
  inventory.entries.reserve(map.size());
  for (const auto& [identity, item] : map) {
    inventory.entries.push_back(
        encode_inventory_entry(identity, item.properties, {item.targets.begin(), item.targets.end()}));
  }
  std::ranges::stable_sort(inventory.entries);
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
  json pairs = json::array();
  for (const auto& [name, text] : properties) pairs.push_back(json::array({name, text}));
  return compact(json::array({json(identity), std::move(pairs), json(std::move(targets))}));
}

}  // namespace vostrek::graph_server::search_index
