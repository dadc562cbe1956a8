#include "graph_server/search_index/inventory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <cstdint>
#include <deque>
#include <future>
#include <iterator>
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

// How a byte is written inside a JSON string: as itself, escaped, or as
// part of a multi-byte sequence.
enum class ByteKind : std::uint8_t { plain, escaped, multi };

constexpr std::array<ByteKind, 256> byte_kinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t byte = 0; byte < kinds.size(); ++byte) {
    kinds[byte] = byte < 0x20 || byte == '"' || byte == '\\' ? ByteKind::escaped
                  : byte >= 0x80                             ? ByteKind::multi
                                                             : ByteKind::plain;
  }
  return kinds;
}();

constexpr ByteKind kind_of(char c) { return byte_kinds[static_cast<unsigned char>(c)]; }

// The length of the well-formed UTF-8 sequence starting at `at`, 0 if there
// is none: the sequences the JSON writer copies unchanged.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto lead = byte(at);
  std::size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < size) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return size;
}

// The escape of a byte the JSON writer escapes; `twice`: that escape
// written once more inside a JSON string.
void append_escape(std::string& out, char c, bool twice) {
  const std::string_view backslash = twice ? "\\\\" : "\\";
  switch (c) {
    case '"':
      out += backslash;
      out += twice ? "\\\"" : "\"";
      return;
    case '\\':
      out += backslash;
      out += backslash;
      return;
    case '\b':
      out += backslash;
      out += 'b';
      return;
    case '\f':
      out += backslash;
      out += 'f';
      return;
    case '\n':
      out += backslash;
      out += 'n';
      return;
    case '\r':
      out += backslash;
      out += 'r';
      return;
    case '\t':
      out += backslash;
      out += 't';
      return;
    default: {
      constexpr std::string_view hex = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      out += backslash;
      out += "u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    }
  }
}

// The text between the quotes of the JSON string the writer makes of
// `text`; `twice`: of the JSON string holding that JSON string. False, with
// `out` as it was, when the text is not UTF-8, which the writer replaces.
bool append_body(std::string& out, std::string_view text, bool twice) {
  const auto size_before = out.size();
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size();) {
    const auto kind = kind_of(text[i]);
    if (kind == ByteKind::plain) {
      ++i;
      continue;
    }
    if (kind == ByteKind::multi) {
      const auto sequence = utf8_sequence(text, i);
      if (sequence == 0) {
        out.resize(size_before);
        return false;
      }
      i += sequence;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, text[i], twice);
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  return true;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  if (!append_body(out, text, false)) {
    out.pop_back();
    out += compact(json(std::string(text)));
    return;
  }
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

void append_strings(std::string& out, std::span<const std::string_view> texts) {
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

// The shortest text that reads back as the number, as the JSON writer
// gives it; none for a value the normalisation refuses (not finite).
std::optional<std::string_view> double_text(double number, std::array<char, 64>& buffer) {
  if (!std::isfinite(number)) return std::nullopt;
  if (number == 0.0) number = 0.0;  // no negative zero, as the normalisation
  const auto* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}
std::optional<std::string> tagged_double(double number) {
  std::array<char, 64> buffer{};
  const auto text = double_text(number, buffer);
  if (!text) return std::nullopt;
  return R"({"type":"float","value":)" + std::string(*text) + "}";
}

// The writers of a property's text as it stands in an entry: the compact
// JSON text of the normalised value, written as a JSON string, without
// building either.
void append_quoted_text(std::string& out, std::string_view text) {
  const auto size_before = out.size();
  out += R"("{\"type\":\"string\",\"value\":\")";
  if (!append_body(out, text, true)) {
    out.resize(size_before);
    append_string(out, tagged_text(text));
    return;
  }
  out += R"(\"}")";
}
void append_quoted_integer(std::string& out, std::int64_t number) {
  out += R"("{\"type\":\"integer\",\"value\":\")";
  out += fmt::format_int(number).str();
  out += R"(\"}")";
}
void append_quoted_flag(std::string& out, bool flag) {
  out += flag ? R"("{\"type\":\"boolean\",\"value\":true}")" : R"("{\"type\":\"boolean\",\"value\":false}")";
}
void append_quoted_null(std::string& out) { out += R"("{\"type\":\"null\"}")"; }
// False for a value the normalisation refuses.
bool append_quoted_double(std::string& out, double number) {
  std::array<char, 64> buffer{};
  const auto text = double_text(number, buffer);
  if (!text) return false;
  out += R"("{\"type\":\"float\",\"value\":)";
  out += *text;
  out += R"(}")";
  return true;
}

std::string describe(const lbug::common::Value* value) {
  return value == nullptr ? std::string("no column") : value::debug_text(*value);
}

bool is_text(const lbug::common::Value* value) {
  return value != nullptr && !value->isNull() && value->getDataType().getLogicalTypeID() == LogicalTypeID::STRING;
}

// The text stays in the engine's value.
std::expected<std::string_view, ChainedError> identity_text(const lbug::common::Value* value) {
  if (!is_text(value))
    return std::unexpected(ChainedError("search inventory identity was not a string: " + describe(value)));
  return std::string_view(value->strVal);
}

// The list's texts into `out`, in stored order.
std::expected<void, ChainedError> target_list(const lbug::common::Value* value, std::vector<std::string_view>& out) {
  const bool string_list =
      value != nullptr && !value->isNull() && value->getDataType().getLogicalTypeID() == LogicalTypeID::LIST &&
      lbug::common::ListType::getChildType(value->getDataType()).getLogicalTypeID() == LogicalTypeID::STRING;
  if (!string_list) {
    return std::unexpected(ChainedError("search inventory publication list was not a string list: " + describe(value)));
  }
  out.clear();
  const auto size = lbug::common::NestedVal::getChildrenSize(value);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto text = identity_text(lbug::common::NestedVal::getChildVal(value, i));
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(*text);
  }
  return {};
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

// `property_text` of the stored value, written as a JSON string.
std::expected<void, ChainedError> append_property(std::string& out, const lbug::common::Value& stored) {
  if (stored.isNull()) {
    append_quoted_null(out);
    return {};
  }
  switch (stored.getDataType().getLogicalTypeID()) {
    case LogicalTypeID::STRING:
      append_quoted_text(out, stored.strVal);
      return {};
    case LogicalTypeID::INT64:
      append_quoted_integer(out, stored.getValue<std::int64_t>());
      return {};
    case LogicalTypeID::BOOL:
      append_quoted_flag(out, stored.getValue<bool>());
      return {};
    case LogicalTypeID::DOUBLE:
      if (append_quoted_double(out, stored.getValue<double>())) return {};
      break;
    default:
      break;
  }
  auto text = property_text(stored);
  if (!text) return std::unexpected(std::move(text.error()));
  append_string(out, *text);
  return {};
}

// The positions of `count` texts in ascending order of their bytes, equal
// texts by position. Texts of one table share a long prefix: they are
// ordered by the eight bytes after the prefix all of them share, then by
// the rest, which spares most comparisons of whole texts.
template <class TextOf>
std::vector<std::uint32_t> text_order(std::size_t count, const TextOf& text_of) {
  std::vector<std::uint32_t> order(count);
  if (count == 0) return order;
  const std::string_view first = text_of(0);
  std::size_t shared = first.size();
  for (std::size_t i = 1; i < count && shared != 0; ++i) {
    const auto text = text_of(i);
    const auto [mine, theirs] = std::ranges::mismatch(first.substr(0, shared), text);
    shared = static_cast<std::size_t>(mine - first.begin());
  }
  struct Key {
    std::uint64_t head;
    std::uint32_t index;
  };
  std::vector<Key> keys(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto text = text_of(i);
    std::uint64_t head = 0;
    for (std::size_t at = shared; at < shared + 8; ++at) {
      head = head << 8 | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
    }
    keys[i] = {.head = head, .index = i};
  }
  std::ranges::sort(keys, [&text_of, shared](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    const auto left = text_of(a.index).substr(shared);
    const auto right = text_of(b.index).substr(shared);
    return left != right ? left < right : a.index < b.index;
  });
  for (std::size_t i = 0; i < count; ++i) order[i] = keys[i].index;
  return order;
}

void sort_texts(std::span<std::string> texts) {
  const auto order = text_order(texts.size(), [texts](std::size_t i) { return std::string_view(texts[i]); });
  std::vector<std::string> sorted;
  sorted.reserve(texts.size());
  for (const auto i : order) sorted.push_back(std::move(texts[i]));
  std::ranges::move(sorted, texts.begin());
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
  std::array<std::string_view, 3> ids;
  std::vector<std::string_view> targets;
  std::string entry;
  while (result->hasNext()) {
    const auto row = result->getNext();
    if (row->len() != columns) {
      return std::unexpected(ChainedError("search inventory property count did not match its schema"));
    }
    for (std::uint32_t column = 0; column < keys; ++column) {
      auto id = identity_text(row->getValue(column));
      if (!id) return std::unexpected(std::move(id.error()));
      ids[column] = *id;
    }
    if (table == Table::connected && ids[2] < ids[1]) std::swap(ids[1], ids[2]);
    // Written into one buffer, then copied out at its size.
    entry.clear();
    entry += '[';
    entry += head;
    for (std::uint32_t column = 0; column < keys; ++column) {
      entry += ',';
      append_string(entry, ids[column]);
    }
    entry += "],[";
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      if (i != 0) entry += ',';
      entry += '[';
      append_string(entry, names[i]);
      entry += ',';
      auto written = append_property(entry, *row->getValue(keys + i));
      if (!written) return std::unexpected(std::move(written.error()));
      entry += ']';
    }
    entry += "],";
    auto listed = target_list(row->getValue(static_cast<std::uint32_t>(columns - 1)), targets);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::ranges::sort(targets);
    append_strings(entry, targets);
    entry += ']';
    entries.emplace_back(entry);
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

// `property_text` of the value the write binds, written as a JSON string.
void append_property(std::string& out, const schema::PropertyValue& value) {
  struct Visit {
    std::string& out;
    void operator()(const std::string& text) const { append_quoted_text(out, text); }
    void operator()(std::int64_t number) const { append_quoted_integer(out, number); }
    void operator()(double number) const {
      // Coordinates come from validated records, which are finite.
      if (!append_quoted_double(out, number))
        throw std::logic_error("canonical search inventory value: a coordinate is not finite");
    }
    void operator()(bool flag) const { append_quoted_flag(out, flag); }
    void operator()(schema::NullInt64) const { append_quoted_null(out); }
  };
  std::visit(Visit{out}, value);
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
    append_property(out, element.properties.at(i));
    out += ']';
  }
  out += ']';
}

void add_element(InventoryMap& map, const IndexElement& element, const std::set<std::string>& targets) {
  add_inventory(map, element_identity(element), element_properties(element), targets);
}

// Every table of content, ascending by the start of their entries' texts:
// `["node","Content",` before `["node","Layer",` before
// `["relationship","CONNECTED",` and so on.
constexpr std::array table_order = {Table::content,  Table::layer,   Table::connected,
                                    Table::contains, Table::expands, Table::references};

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
  // Tables in the order of the texts their entries begin with, so that
  // sorting each table's entries sorts them all.
  for (const auto table : table_order) {
    const auto first = inventory.entries.size();
    auto read = read_table(connection, table, inventory.entries);
    if (!read) return std::unexpected(std::move(read.error()));
    sort_texts(std::span(inventory.entries).subspan(first));
  }
  return inventory;
}

// The reduction's result: per table, one item per identity, whose entry is
// '[' identity ',' properties ',' targets ']' from the table's buffers.
struct CanonicalInventory::Reduced {
  struct Item {
    std::size_t identity;    // offset in `identities`
    std::size_t properties;  // offset in `properties`
    std::uint32_t identity_size;
    std::uint32_t properties_size;
    const std::string* targets;  // the JSON text of the sorted targets
  };
  struct Part {
    std::string identities;
    std::string properties;
    std::vector<Item> items;
    std::deque<std::string> merged_targets;  // what `targets` of merged items point to

    std::string_view identity_of(const Item& item) const {
      return std::string_view(identities).substr(item.identity, item.identity_size);
    }
    std::string_view properties_of(const Item& item) const {
      return std::string_view(properties).substr(item.properties, item.properties_size);
    }
  };
  // Each closure's sorted distinct targets, and their JSON text.
  std::vector<std::vector<std::string>> target_lists;
  std::vector<std::string> target_texts;
  std::array<Part, table_order.size()> parts;  // by Table
};

namespace {

using Reduced = CanonicalInventory::Reduced;

// Reduces some tables, as add_inventory gathers them: one entry per
// identity, the later closure's properties, every target. Each element
// written is one record whose identity and property texts lie in the
// part's two long buffers; sorting a table's records by identity brings
// each identity's records together in the order they were written.
class TableReduction {
 public:
  TableReduction(const std::vector<graph::SearchIndexRebuildClosure>& closures, Reduced& reduced)
      : closures_(closures), reduced_(reduced) {}

  // Fills the parts of the tables in `tables`, and only those.
  void reduce(std::span<const Table> tables) {
    for (const auto table : tables) wanted_[static_cast<std::size_t>(table)] = true;
    for (std::uint32_t i = 0; i < closures_.size(); ++i) walk(i, closures_[i].publication);
    for (const auto table : tables) merge(table);
  }

 private:
  struct Record {
    std::size_t identity;
    std::size_t properties;
    std::uint32_t identity_size;
    std::uint32_t properties_size;
    std::uint32_t closure;
  };

  bool wants(Table table) const { return wanted_[static_cast<std::size_t>(table)]; }

  // The elements of the wanted tables in the order the closure writes
  // them; the others are not built.
  void walk(std::uint32_t closure, const graph::AcceptedGraphPublication& publication) {
    const bool content = wants(Table::content);
    if (content) add(closure, schema::content_element(publication.interaction));
    for (const auto& resolved : publication.layers) {
      if (wants(Table::layer)) add(closure, schema::layer_element(resolved.layer));
      if (content) {
        for (const auto& node : resolved.nodes) add(closure, schema::content_element(node));
      }
      if (wants(Table::contains)) {
        for (const auto& membership : schema::membership_elements(resolved.layer)) add(closure, membership);
      }
      if (wants(Table::connected)) {
        for (const auto& edge : resolved.edges) add(closure, schema::edge_element(edge));
      }
      for (const auto& action : resolved.actions) add_action(closure, action);
    }
    if (publication.root_action) add_action(closure, *publication.root_action);
  }

  void add_action(std::uint32_t closure, const graph::GraphAction& action) {
    const auto table = schema::action_table(action);
    if (!table || !wants(*table)) return;
    if (const auto element = schema::action_element(action)) add(closure, *element);
  }

  void add(std::uint32_t closure, const IndexElement& element) {
    const auto table = static_cast<std::size_t>(element.table);
    auto& part = reduced_.parts[table];
    auto& identities = part.identities;
    auto& properties = part.properties;
    Record record{.identity = identities.size(),
                  .properties = properties.size(),
                  .identity_size = 0,
                  .properties_size = 0,
                  .closure = closure};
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
    records_[table].push_back(record);
  }

  void merge(Table table) {
    auto& part = reduced_.parts[static_cast<std::size_t>(table)];
    const auto& records = records_[static_cast<std::size_t>(table)];
    const auto identity_of = [&part, &records](std::size_t i) {
      return std::string_view(part.identities).substr(records[i].identity, records[i].identity_size);
    };
    // Records are written in closure order, so the position breaks ties.
    const auto order = text_order(records.size(), identity_of);
    // Identities are distinct JSON arrays, none the start of another, so
    // their order is the order of the entries they begin.
    std::vector<std::string> merged;
    std::vector<std::string> union_of;
    for (std::size_t first = 0; first < order.size();) {
      const auto identity = identity_of(order[first]);
      std::size_t last = first + 1;
      while (last < order.size() && identity_of(order[last]) == identity) ++last;
      const Record& latest = records[order[last - 1]];
      const auto first_closure = records[order[first]].closure;
      const std::vector<std::string>* targets = &reduced_.target_lists[first_closure];
      const std::string* text = &reduced_.target_texts[first_closure];
      for (std::size_t i = first + 1; i < last; ++i) {
        const auto& more = reduced_.target_lists[records[order[i]].closure];
        if (&more == targets || more == *targets) continue;
        union_of.clear();
        std::ranges::set_union(*targets, more, std::back_inserter(union_of));
        std::swap(merged, union_of);
        targets = &merged;
        text = nullptr;
      }
      if (text == nullptr) {
        auto& written = part.merged_targets.emplace_back();
        append_strings(written, *targets);
        text = &written;
      }
      part.items.push_back({.identity = latest.identity,
                            .properties = latest.properties,
                            .identity_size = latest.identity_size,
                            .properties_size = latest.properties_size,
                            .targets = text});
      first = last;
    }
  }

  const std::vector<graph::SearchIndexRebuildClosure>& closures_;
  Reduced& reduced_;
  std::array<bool, table_order.size()> wanted_{};
  std::array<std::vector<Record>, table_order.size()> records_;
};

std::size_t entry_size(const Reduced::Item& item) {
  return item.identity_size + item.properties_size + item.targets->size() + 4;
}

}  // namespace

CanonicalInventory::CanonicalInventory() : reduced_(std::make_shared<const Reduced>()) {}

CanonicalInventory::CanonicalInventory(std::shared_ptr<const Reduced> reduced) : reduced_(std::move(reduced)) {}

std::size_t CanonicalInventory::size() const {
  std::size_t count = 0;
  for (const auto& part : reduced_->parts) count += part.items.size();
  return count;
}

bool CanonicalInventory::matches(const SearchInventory& inventory) const {
  if (inventory.entries.size() != size()) return false;
  auto entry = inventory.entries.begin();
  for (const auto table : table_order) {
    const auto& part = reduced_->parts[static_cast<std::size_t>(table)];
    for (const auto& item : part.items) {
      const std::string_view text = *entry++;
      if (text.size() != entry_size(item)) return false;
      const auto identity = part.identity_of(item);
      const auto properties = part.properties_of(item);
      const std::string_view targets = *item.targets;
      std::size_t at = 0;
      const auto next = [&text, &at](std::string_view piece) {
        const bool same = text.compare(at, piece.size(), piece) == 0;
        at += piece.size();
        return same;
      };
      if (!(next("[") && next(identity) && next(",") && next(properties) && next(",") && next(targets) && next("]")))
        return false;
    }
  }
  return true;
}

SearchInventory CanonicalInventory::texts() const {
  SearchInventory inventory;
  inventory.entries.reserve(size());
  for (const auto table : table_order) {
    const auto& part = reduced_->parts[static_cast<std::size_t>(table)];
    for (const auto& item : part.items) {
      std::string entry;
      entry.reserve(entry_size(item));
      entry += '[';
      entry += part.identity_of(item);
      entry += ',';
      entry += part.properties_of(item);
      entry += ',';
      entry += *item.targets;
      entry += ']';
      inventory.entries.push_back(std::move(entry));
    }
  }
  return inventory;
}

CanonicalInventory reduce_canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures) {
  auto reduced = std::make_shared<Reduced>();
  reduced->target_lists.reserve(closures.size());
  reduced->target_texts.reserve(closures.size());
  for (const auto& closure : closures) {
    auto& targets = reduced->target_lists.emplace_back(schema::target_texts(closure.targets));
    std::ranges::sort(targets);
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    append_strings(reduced->target_texts.emplace_back(), targets);
  }
  // Tables share no identity and each fills only its own part, so groups
  // of tables (of about the same number of entries) are reduced on threads
  // of their own.
  static constexpr Table contents[] = {Table::content};
  static constexpr Table memberships[] = {Table::contains};
  static constexpr Table others[] = {Table::layer, Table::connected, Table::expands, Table::references};
  const auto reduce = [&closures, &reduced](std::span<const Table> tables) {
    TableReduction(closures, *reduced).reduce(tables);
  };
  if (closures.size() < 64) {
    reduce(contents);
    reduce(memberships);
    reduce(others);
  } else {
    auto first = std::async(std::launch::async, reduce, std::span<const Table>(contents));
    auto second = std::async(std::launch::async, reduce, std::span<const Table>(memberships));
    reduce(others);
    first.get();
    second.get();
  }
  return CanonicalInventory(std::move(reduced));
}

SearchInventory canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures) {
  return reduce_canonical_inventory(closures).texts();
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
