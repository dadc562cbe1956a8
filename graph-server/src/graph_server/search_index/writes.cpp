#include "graph_server/search_index/writes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <lbug.hpp>

#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"

namespace vostrek::graph_server::search_index {

namespace {

using schema::IndexElement;
using schema::Table;

std::string_view merge_statement(Table table) noexcept {
  switch (table) {
    case Table::content:
      return write_statements::content;
    case Table::layer:
      return write_statements::layer;
    case Table::connected:
      return write_statements::connected;
    case Table::contains:
      return write_statements::contains;
    case Table::expands:
      return write_statements::expands;
    case Table::references:
      return write_statements::references;
  }
  return {};
}

std::string_view delete_statement(Table table) noexcept {
  switch (table) {
    case Table::content:
      return write_statements::delete_content;
    case Table::layer:
      return write_statements::delete_layer;
    case Table::connected:
      return write_statements::delete_connected;
    case Table::contains:
      return write_statements::delete_contains;
    case Table::expands:
      return write_statements::delete_expands;
    case Table::references:
      return write_statements::delete_references;
  }
  return {};
}

// The parameters naming a relationship's two ends, in stored direction.
std::pair<const char*, const char*> endpoint_parameters(Table table) noexcept {
  switch (table) {
    case Table::contains:
      return {"layer", "content"};
    case Table::connected:
      return {"from", "to"};
    default:
      return {"source", "target"};
  }
}

// The statement that creates a relationship known to be new, with the
// properties the merge would set: a new element takes the given targets.
std::string make_create_statement(Table table) {
  const auto [from, to] = endpoint_parameters(table);
  std::string source;
  std::string target;
  std::string variable;
  switch (table) {
    case Table::contains:
      source = "Layer";
      target = "Content";
      variable = "m";
      break;
    case Table::connected:
      source = "Content";
      target = "Content";
      variable = "r";
      break;
    default:
      source = "Content";
      target = "Layer";
      variable = "a";
      break;
  }
  std::string properties = "id: $id";
  for (const auto name : schema::property_names(table)) properties += fmt::format(", {0}: ${0}", name);
  properties += ", published_targets: $targets";
  return fmt::format("MATCH (s:{}), (t:{}) WHERE s.id = ${} AND t.id = ${} CREATE (s)-[{}:{} {{{}}}]->(t)", source,
                     target, from, to, variable, schema::table_name(table), properties);
}

// The statement that sets a relationship found from its two ends, each
// looked up by key, answering a row per relationship set: what the merge
// does when the relationship is there. The merge finds it by a scan of
// the whole relationship table; this walks the first end's relationships.
std::string make_update_statement(Table table) {
  const auto [from, to] = endpoint_parameters(table);
  const auto merge = merge_statement(table);
  const auto set = merge.substr(merge.find(" SET "));
  std::string source;
  std::string target;
  std::string variable;
  std::string left;
  std::string right;
  switch (table) {
    case Table::contains:
      source = "Layer", target = "Content", variable = "m", left = "l", right = "n";
      break;
    case Table::connected:
      source = "Content", target = "Content", variable = "r", left = "a", right = "b";
      break;
    default:
      source = "Content", target = "Layer", variable = "a", left = "n", right = "l";
      break;
  }
  return fmt::format("MATCH ({}:{} {{id: ${}}})-[{}:{}]->({}:{} {{id: ${}}}) WHERE {}.id = $id{} RETURN {}.id", left,
                     source, from, variable, schema::table_name(table), right, target, to, variable, set, variable);
}

// How one element is written: merged, merged while telling whether the
// node is new, (a relationship known to be new) created, or (a
// relationship between two nodes there) set, telling whether it was there.
enum class Write { merge, merge_fresh, create, update };

std::string_view statement_for(Table table, Write write) {
  if (write == Write::create) return write_statements::create_statement(table);
  if (write == Write::update) return write_statements::update_statement(table);
  if (write == Write::merge_fresh && table == Table::content) return write_statements::fresh_content;
  if (write == Write::merge_fresh && table == Table::layer) return write_statements::fresh_layer;
  return merge_statement(table);
}

// The result of a statement that answers one BOOL: whether it created.
std::expected<bool, ChainedError> read_fresh(lbug::main::QueryResult& result) {
  if (!result.hasNext()) return false;
  const auto row = result.getNext();
  if (row->len() == 0) return false;
  const auto* value = row->getValue(0);
  if (value->isNull() || value->getDataType().getLogicalTypeID() != lbug::common::LogicalTypeID::BOOL) {
    return std::unexpected(ChainedError("node freshness was not a BOOL"));
  }
  return value->getValue<bool>();
}

std::expected<bool, ChainedError> write_element(PreparedStatements& statements, const lbug::common::Value& targets,
                                                const IndexElement& element, Write write = Write::merge) {
  EngineParameters parameters;
  parameters.emplace("id", std::make_unique<lbug::common::Value>(element.id));
  if (schema::is_relationship(element.table)) {
    const auto [from, to] = endpoint_parameters(element.table);
    parameters.emplace(from, std::make_unique<lbug::common::Value>(element.from));
    parameters.emplace(to, std::make_unique<lbug::common::Value>(element.to));
  }
  const auto names = schema::property_names(element.table);
  for (std::size_t i = 0; i < names.size(); ++i) {
    parameters.emplace(std::string(names[i]), schema::engine_value(element.properties.at(i)));
  }
  parameters.emplace("targets", targets.copy());
  auto done = statements.execute(statement_for(element.table, write), std::move(parameters));
  if (!done) return std::unexpected(std::move(done.error()));
  if (write == Write::merge_fresh) return read_fresh(**done);
  if (write == Write::update) return (*done)->hasNext();
  return false;
}

std::expected<void, ChainedError> delete_element(PreparedStatements& statements, Table table, const std::string& id) {
  EngineParameters parameters;
  parameters.emplace("id", std::make_unique<lbug::common::Value>(id));
  auto done = statements.execute(delete_statement(table), std::move(parameters));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::unique_ptr<lbug::common::Value> target_value(graph::SearchTarget target) {
  return std::make_unique<lbug::common::Value>(target.to_string());
}

// How a stored value that has the wrong shape reads in an error.
std::string describe(const lbug::common::Value* value) {
  if (value == nullptr) return "no column";
  const auto type = value->getDataType().toString();
  if (value->isNull()) return fmt::format("null {}", type);
  return fmt::format("{} {}", type, value->toString());
}

bool holds_int64(const lbug::common::Value* value) {
  return value != nullptr && !value->isNull() &&
         value->getDataType().getLogicalTypeID() == lbug::common::LogicalTypeID::INT64;
}

// The first column of the first row, or null without a row or a column.
struct FirstColumn {
  bool has_row = false;
  std::shared_ptr<lbug::processor::FlatTuple> row;  // owns the value
  const lbug::common::Value* value = nullptr;
};

FirstColumn first_column(lbug::main::QueryResult& result) {
  FirstColumn out;
  if (!result.hasNext()) return out;
  out.has_row = true;
  out.row = result.getNext();
  if (out.row->len() > 0) out.value = out.row->getValue(0);
  return out;
}

// The element statement run once over a list of rows: every parameter but
// the shared target list is read from the row. The engine spends most of a
// write on running a statement at all, so one statement per table makes a
// large publication several times faster; the elements written and their
// values stay the same. A key read from a row is matched against a scan of
// the whole table, though, so a batch costs more as the index grows.
std::string batched(std::string_view statement) {
  std::string out = "UNWIND $rows AS row ";
  for (std::size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] != '$') {
      out.push_back(statement[i]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < statement.size() &&
           (std::isalnum(static_cast<unsigned char>(statement[end])) != 0 || statement[end] == '_')) {
      ++end;
    }
    const auto name = statement.substr(i + 1, end - i - 1);
    out += name == "targets" ? "$targets" : fmt::format("row.{}", name);
    i = end - 1;
  }
  return out;
}

const std::string& batched_statement(Table table) {
  static const std::array<std::string, 6> statements = {
      batched(merge_statement(Table::content)),   batched(merge_statement(Table::layer)),
      batched(merge_statement(Table::connected)), batched(merge_statement(Table::contains)),
      batched(merge_statement(Table::expands)),   batched(merge_statement(Table::references)),
  };
  return statements.at(static_cast<std::size_t>(table));
}

// One element as a row of its table's batch: the same names and values the
// single statement binds, and for a bulk copy its own target list.
std::unique_ptr<lbug::common::Value> element_row(const IndexElement& element,
                                                 std::unique_ptr<lbug::common::Value> targets = nullptr) {
  std::vector<lbug::common::StructField> fields;
  std::vector<std::unique_ptr<lbug::common::Value>> values;
  const auto add = [&](std::string name, std::unique_ptr<lbug::common::Value> value) {
    fields.emplace_back(std::move(name), value->getDataType().copy());
    values.push_back(std::move(value));
  };
  add("id", std::make_unique<lbug::common::Value>(element.id));
  if (schema::is_relationship(element.table)) {
    const auto [from, to] = endpoint_parameters(element.table);
    add(from, std::make_unique<lbug::common::Value>(element.from));
    add(to, std::make_unique<lbug::common::Value>(element.to));
  }
  const auto names = schema::property_names(element.table);
  for (std::size_t i = 0; i < names.size(); ++i)
    add(std::string(names[i]), schema::engine_value(element.properties.at(i)));
  if (targets) add("targets", std::move(targets));
  return std::make_unique<lbug::common::Value>(lbug::common::LogicalType::STRUCT(std::move(fields)), std::move(values));
}

// A statement over a list of rows ($rows), with the shared target list
// ($targets) when it takes one; nothing to do without a row.
std::expected<void, ChainedError> run_over_rows(PreparedStatements& statements, std::string_view statement,
                                                std::vector<std::unique_ptr<lbug::common::Value>> rows,
                                                const lbug::common::Value* targets) {
  if (rows.empty()) return {};
  auto row_type = rows.front()->getDataType().copy();
  EngineParameters parameters;
  parameters.emplace("rows", std::make_unique<lbug::common::Value>(lbug::common::LogicalType::LIST(std::move(row_type)),
                                                                   std::move(rows)));
  if (targets != nullptr) parameters.emplace("targets", targets->copy());
  auto done = statements.execute(statement, std::move(parameters));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, ChainedError> write_batch(PreparedStatements& statements, const lbug::common::Value& targets,
                                              Table table, const std::vector<const IndexElement*>& elements) {
  std::vector<std::unique_ptr<lbug::common::Value>> rows;
  rows.reserve(elements.size());
  for (const auto* element : elements) rows.push_back(element_row(*element));
  return run_over_rows(statements, batched_statement(table), std::move(rows), &targets);
}

std::expected<std::uint64_t, ChainedError> content_count(PreparedStatements& statements) {
  auto result = statements.execute(write_statements::content_count, {});
  if (!result) return std::unexpected(std::move(result.error()));
  const auto first = first_column(**result);
  if (!holds_int64(first.value) || first.value->getValue<std::int64_t>() < 0) {
    return std::unexpected(ChainedError("Content count was not a count: " + describe(first.value)));
  }
  return static_cast<std::uint64_t>(first.value->getValue<std::int64_t>());
}

// The bulk copy of a table from a list of rows: its columns in the table's
// order, a relationship's two ends first.
std::string copy_statement(Table table) {
  std::string columns;
  if (schema::is_relationship(table)) {
    const auto [from, to] = endpoint_parameters(table);
    columns = fmt::format("row.{}, row.{}, ", from, to);
  }
  columns += "row.id";
  for (const auto name : schema::property_names(table)) columns += fmt::format(", row.{}", name);
  columns += ", row.targets";
  return fmt::format("COPY {} FROM (UNWIND $rows AS row RETURN {})", schema::table_name(table), columns);
}

const std::string& copy_statement_of(Table table) {
  static const std::array<std::string, 6> statements = {
      copy_statement(Table::content),  copy_statement(Table::layer),   copy_statement(Table::connected),
      copy_statement(Table::contains), copy_statement(Table::expands), copy_statement(Table::references),
  };
  return statements.at(static_cast<std::size_t>(table));
}

constexpr std::string_view copy_revisions =
    "COPY IndexRevision FROM (UNWIND $rows AS row RETURN row.target, row.revision)";

std::unique_ptr<lbug::common::Value> text_list(const std::vector<std::string>& texts) {
  std::vector<std::unique_ptr<lbug::common::Value>> values;
  values.reserve(texts.size());
  for (const auto& text : texts) values.push_back(std::make_unique<lbug::common::Value>(text));
  return std::make_unique<lbug::common::Value>(lbug::common::LogicalType::LIST(lbug::common::LogicalType::STRING()),
                                               std::move(values));
}

// The texts of an engine list of STRING.
std::vector<std::string> target_list(const lbug::common::Value& targets) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < lbug::common::NestedVal::getChildrenSize(&targets); ++i) {
    out.push_back(lbug::common::NestedVal::getChildVal(&targets, i)->getValue<std::string>());
  }
  return out;
}

// Whether both ends of a relationship are among the loaded nodes: a
// relationship written by a MERGE needs them.
bool ends_loaded(const IndexElement& element, const std::set<std::string>& contents,
                 const std::set<std::string>& layers) {
  switch (element.table) {
    case Table::connected:
      return contents.contains(element.from) && contents.contains(element.to);
    case Table::contains:
      return layers.contains(element.from) && contents.contains(element.to);
    case Table::expands:
    case Table::references:
      return contents.contains(element.from) && layers.contains(element.to);
    case Table::content:
    case Table::layer:
      return true;
  }
  return false;
}

// ---- A small publication in two statements ----
//
// The engine spends most of a small write on running each statement at
// all, whatever the statement does, while a key looked up by a parameter
// costs little; a row read from a list parameter is matched against a scan
// of the whole table instead. So a small publication is written as one
// statement that looks up by key every node it touches, and one that
// matches the nodes there, sets those written again, and creates the new
// nodes with every relationship that reaches one of them. Only a
// relationship between two nodes that were there already is still written
// on its own (set when there, else created). Both texts follow the
// publication's shape.

// The tables of a relationship's two ends, in stored direction.
std::pair<Table, Table> end_tables(Table table) noexcept {
  switch (table) {
    case Table::contains:
      return {Table::layer, Table::content};
    case Table::connected:
      return {Table::content, Table::content};
    default:
      return {Table::content, Table::layer};
  }
}

// The nodes that a small publication touches, and the most it writes in
// two statements.
constexpr std::size_t small_nodes = 24;
constexpr std::size_t small_relationships = 48;

struct NodeSlot {
  Table table = Table::content;
  std::string_view id;
  const IndexElement* element = nullptr;  // when this apply writes the node
  bool exists = false;
  bool matched = false;  // the write matches it

  // A node there already counts as old even when nothing has written its
  // values yet: a relationship reaching it is written on its own (set,
  // else created), which leaves what creating it would, at a cost that
  // only such a node pays, while telling that case apart would cost every
  // look-up a read of two columns.
  bool fresh() const noexcept { return element != nullptr && !exists; }
  bool there_after() const noexcept { return exists || element != nullptr; }
};

// Looks up the slots listed (by their place in `slots`).
std::string lookup_statement(const std::vector<NodeSlot>& slots, const std::vector<std::size_t>& listed) {
  std::string out;
  for (const auto i : listed) {
    if (!out.empty()) out += " UNION ALL ";
    out += fmt::format("MATCH (n:{0} {{id: $k{1}}}) RETURN {1} AS slot", schema::table_name(slots[i].table), i);
  }
  return out;
}

std::expected<void, ChainedError> look_up(PreparedStatements& statements, std::vector<NodeSlot>& slots,
                                          const std::vector<std::size_t>& listed, const std::string& statement) {
  EngineParameters parameters;
  for (const auto i : listed) {
    parameters.emplace(fmt::format("k{}", i), std::make_unique<lbug::common::Value>(std::string(slots[i].id)));
  }
  auto result = statements.execute(statement, std::move(parameters));
  if (!result) return std::unexpected(std::move(result.error()));
  while ((*result)->hasNext()) {
    const auto row = (*result)->getNext();
    const lbug::common::Value* slot = row->len() > 0 ? row->getValue(0) : nullptr;
    if (!holds_int64(slot) || slot->getValue<std::int64_t>() < 0 ||
        static_cast<std::size_t>(slot->getValue<std::int64_t>()) >= slots.size()) {
      return std::unexpected(ChainedError("node look-up answered an unknown row: " + describe(slot)));
    }
    slots[static_cast<std::size_t>(slot->getValue<std::int64_t>())].exists = true;
  }
  return {};
}

std::string targets_update(std::string_view variable) {
  return fmt::format(
      "{0}.published_targets = CASE WHEN {0}.published_targets IS NULL THEN $targets ELSE "
      "list_distinct(list_concat({0}.published_targets, $targets)) END",
      variable);
}

// The write statement and its parameters, built together.
struct SmallWrite {
  std::string matches;
  std::string node_creates;
  std::string sets;
  std::string creates;  // relationships
  EngineParameters parameters;

  void bind_properties(const IndexElement& element, std::string_view prefix) {
    const auto names = schema::property_names(element.table);
    for (std::size_t i = 0; i < names.size(); ++i) {
      parameters.emplace(fmt::format("{}_{}", prefix, names[i]), schema::engine_value(element.properties.at(i)));
    }
  }
  // A created relationship's properties:
  // "{id: $p_id, name: $p_name, ..., published_targets: $targets}"
  std::string created_properties(const IndexElement& element, std::string_view prefix) {
    std::string out = fmt::format("{{id: ${}_id", prefix);
    parameters.emplace(fmt::format("{}_id", prefix), std::make_unique<lbug::common::Value>(element.id));
    for (const auto name : schema::property_names(element.table)) out += fmt::format(", {0}: ${1}_{0}", name, prefix);
    bind_properties(element, prefix);
    return out + ", published_targets: $targets}";
  }
  // Every property of a node, then its target list as `targets` writes it.
  void set_values(const IndexElement& element, std::string_view variable, std::string_view targets) {
    for (const auto name : schema::property_names(element.table)) {
      append(sets, fmt::format("{0}.{1} = ${0}_{1}", variable, name));
    }
    append(sets, targets);
    bind_properties(element, variable);
  }
  static void append(std::string& list, std::string_view item) {
    if (!list.empty()) list += ", ";
    list += item;
  }
  std::string text() const {
    std::string out;
    if (!matches.empty()) out += "MATCH " + matches;
    if (!node_creates.empty()) out += (out.empty() ? "CREATE " : " CREATE ") + node_creates;
    if (!sets.empty()) out += (out.empty() ? "SET " : " SET ") + sets;
    if (!creates.empty()) out += (out.empty() ? "CREATE " : " CREATE ") + creates;
    return out;
  }
};

// What writing each element with its own statement leaves, for a small
// publication; false when its shape may not be prepared (nothing written).
std::expected<bool, ChainedError> write_small(PreparedStatements& statements, const lbug::common::Value& targets,
                                              const std::array<std::vector<const IndexElement*>, 6>& tables,
                                              std::span<const std::string> texts) {
  std::vector<NodeSlot> slots;
  std::map<std::pair<Table, std::string_view>, std::size_t> slot_of;
  const auto slot = [&](Table table, std::string_view id) {
    const auto [at, fresh] = slot_of.try_emplace({table, id}, slots.size());
    if (fresh) slots.push_back(NodeSlot{.table = table, .id = id});
    return at->second;
  };
  for (const auto table : {Table::content, Table::layer}) {
    for (const auto* element : tables.at(static_cast<std::size_t>(table)))
      slots[slot(table, element->id)].element = element;
  }
  struct Relationship {
    const IndexElement* element;
    std::size_t from;
    std::size_t to;
  };
  std::vector<Relationship> relationships;
  for (const auto table : {Table::contains, Table::connected, Table::expands, Table::references}) {
    const auto [from, to] = end_tables(table);
    for (const auto* element : tables.at(static_cast<std::size_t>(table))) {
      const auto source = slot(from, element->from);
      relationships.push_back(Relationship{.element = element, .from = source, .to = slot(to, element->to)});
    }
  }
  if (slots.empty()) return true;
  if (slots.size() > small_nodes || relationships.size() > small_relationships) return false;

  // A node this connection knows is there, written with its values, needs
  // no look-up.
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (statements.published().node_known(slots[i].table, slots[i].id)) {
      slots[i].exists = true;
    } else {
      listed.push_back(i);
    }
  }
  if (!listed.empty()) {
    const auto lookup = lookup_statement(slots, listed);
    if (!statements.admits_shape(lookup)) return false;
    if (auto found = look_up(statements, slots, listed, lookup); !found) {
      return std::unexpected(std::move(found.error()));
    }
  }

  SmallWrite write;
  std::vector<const Relationship*> merges;
  for (const auto& each : relationships) {
    if (!slots[each.from].fresh() && !slots[each.to].fresh()) {
      merges.push_back(&each);
      continue;
    }
    // A relationship with an end that is not there writes nothing, as the
    // match of its own statement would find nothing.
    if (!slots[each.from].there_after() || !slots[each.to].there_after()) continue;
    slots[each.from].matched = slots[each.from].exists;
    slots[each.to].matched = slots[each.to].exists;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto& node = slots[i];
    const auto variable = fmt::format("v{}", i);
    if (node.exists && node.element != nullptr) node.matched = true;
    if (node.matched) {
      SmallWrite::append(write.matches,
                         fmt::format("({}:{} {{id: $k{}}})", variable, schema::table_name(node.table), i));
      write.parameters.emplace(fmt::format("k{}", i), std::make_unique<lbug::common::Value>(std::string(node.id)));
    }
    if (node.element == nullptr) continue;
    if (node.exists) {
      write.set_values(*node.element, variable, targets_update(variable));
    } else {
      // Created with its key alone and its values set: a node created with
      // all its values at once makes the engine's data file grow about
      // 70 percent faster over many publications.
      SmallWrite::append(write.node_creates,
                         fmt::format("({}:{} {{id: $k{}}})", variable, schema::table_name(node.table), i));
      write.parameters.emplace(fmt::format("k{}", i), std::make_unique<lbug::common::Value>(std::string(node.id)));
      write.set_values(*node.element, variable, fmt::format("{}.published_targets = $targets", variable));
    }
  }
  for (std::size_t j = 0; j < relationships.size(); ++j) {
    const auto& each = relationships[j];
    if (std::ranges::find(merges, &each) != merges.end()) continue;
    if (!slots[each.from].there_after() || !slots[each.to].there_after()) continue;
    SmallWrite::append(write.creates,
                       fmt::format("(v{})-[:{} {}]->(v{})", each.from, schema::table_name(each.element->table),
                                   write.created_properties(*each.element, fmt::format("r{}", j)), each.to));
  }
  const auto text = write.text();
  if (!text.empty()) {
    if (!statements.admits_shape(text)) return false;
    write.parameters.emplace("targets", targets.copy());
    auto done = statements.execute(text, std::move(write.parameters));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  auto& published = statements.published();
  for (const auto& node : slots) {
    if (node.element != nullptr) published.written(*node.element, texts);
  }
  for (const auto& each : relationships) {
    if (std::ranges::find(merges, &each) != merges.end()) continue;
    published.written(*each.element, texts);
  }
  // Between two old nodes, a relationship there is set, and one missing
  // created: what the merge leaves, without its scan of the whole table.
  for (const auto* each : merges) {
    if (!slots[each->from].there_after() || !slots[each->to].there_after()) {
      published.written(*each->element, texts);
      continue;
    }
    auto updated = write_element(statements, targets, *each->element, Write::update);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (!*updated) {
      auto created = write_element(statements, targets, *each->element, Write::create);
      if (!created) return std::unexpected(std::move(created.error()));
    }
    published.written(*each->element, texts);
  }
  return true;
}

}  // namespace

std::string_view write_statements::create_statement(Table table) {
  static const std::array<std::string, 6> statements = {
      std::string(),
      std::string(),
      make_create_statement(Table::connected),
      make_create_statement(Table::contains),
      make_create_statement(Table::expands),
      make_create_statement(Table::references),
  };
  return statements.at(static_cast<std::size_t>(table));
}

std::string_view write_statements::update_statement(Table table) {
  static const std::array<std::string, 6> statements = {
      std::string(),
      std::string(),
      make_update_statement(Table::connected),
      make_update_statement(Table::contains),
      make_update_statement(Table::expands),
      make_update_statement(Table::references),
  };
  return statements.at(static_cast<std::size_t>(table));
}

std::expected<void, ChainedError> load_snapshot(PreparedStatements& statements,
                                                const graph::SearchIndexRebuildSnapshot& snapshot) {
  statements.published().clear();
  struct Loaded {
    IndexElement element;
    std::vector<std::string> targets;  // each once, in the order first applied
  };
  // Target by target in revision order, each target's closures in snapshot
  // order: the order in which applying them would write.
  std::map<graph::SearchTarget, std::vector<const graph::SearchIndexRebuildClosure*>> by_target;
  for (const auto& closure : snapshot.closures) by_target[closure.target].push_back(&closure);
  std::array<std::vector<Loaded>, 6> tables;
  std::map<std::tuple<Table, std::string, std::string, std::string>, std::size_t> seen;
  for (const auto& [target, revision] : snapshot.revisions) {
    const auto found = by_target.find(target);
    if (found == by_target.end()) continue;
    for (const auto* closure : found->second) {
      const auto texts = schema::target_texts(closure->targets);
      for (auto& element : schema::publication_elements(closure->publication)) {
        auto& rows = tables.at(static_cast<std::size_t>(element.table));
        const auto [at, fresh] = seen.try_emplace({element.table, element.id, element.from, element.to}, rows.size());
        if (fresh) {
          rows.push_back(Loaded{.element = std::move(element), .targets = {}});
        } else {
          rows[at->second].element = std::move(element);
        }
        auto& targets = rows[at->second].targets;
        for (const auto& text : texts) {
          if (std::ranges::find(targets, text) == targets.end()) targets.push_back(text);
        }
      }
    }
  }

  std::set<std::string> contents;
  std::set<std::string> layers;
  for (const auto& loaded : tables.at(static_cast<std::size_t>(Table::content))) contents.insert(loaded.element.id);
  for (const auto& loaded : tables.at(static_cast<std::size_t>(Table::layer))) layers.insert(loaded.element.id);
  // Nodes before the relationships that join them.
  for (const auto table :
       {Table::content, Table::layer, Table::contains, Table::connected, Table::expands, Table::references}) {
    std::vector<std::unique_ptr<lbug::common::Value>> rows;
    for (const auto& loaded : tables.at(static_cast<std::size_t>(table))) {
      if (!ends_loaded(loaded.element, contents, layers)) continue;
      rows.push_back(element_row(loaded.element, text_list(loaded.targets)));
    }
    if (auto copied = run_over_rows(statements, copy_statement_of(table), std::move(rows), nullptr); !copied) {
      return copied;
    }
  }

  std::vector<std::unique_ptr<lbug::common::Value>> revisions;
  for (const auto& [target, revision] : snapshot.revisions) {
    std::vector<lbug::common::StructField> fields;
    std::vector<std::unique_ptr<lbug::common::Value>> values;
    fields.emplace_back("target", lbug::common::LogicalType::STRING());
    values.push_back(target_value(target));
    fields.emplace_back("revision", lbug::common::LogicalType::INT64());
    values.push_back(std::make_unique<lbug::common::Value>(static_cast<std::int64_t>(revision)));
    revisions.push_back(
        std::make_unique<lbug::common::Value>(lbug::common::LogicalType::STRUCT(std::move(fields)), std::move(values)));
  }
  return run_over_rows(statements, copy_revisions, std::move(revisions), nullptr);
}

std::expected<void, ChainedError> apply_closure(PreparedStatements& statements,
                                                std::span<const graph::SearchTarget> targets,
                                                const graph::AcceptedGraphPublication& publication,
                                                std::uint64_t batch_up_to) {
  const auto targets_value = schema::published_targets(targets);
  const auto elements = schema::publication_elements(publication);
  // Per table, each element once, with the values of its last occurrence:
  // what writing every occurrence in order leaves, since each carries the
  // same targets. A row of a batch must not meet an element that an earlier
  // row of the same statement created.
  std::array<std::vector<const IndexElement*>, 6> tables;
  std::map<std::tuple<Table, std::string_view, std::string_view, std::string_view>, std::size_t> seen;
  for (const auto& element : elements) {
    auto& rows = tables.at(static_cast<std::size_t>(element.table));
    const auto [at, fresh] = seen.try_emplace({element.table, element.id, element.from, element.to}, rows.size());
    if (fresh) {
      rows.push_back(&element);
    } else {
      rows[at->second] = &element;
    }
  }
  // What the index already holds as this publication has it is not
  // written again.
  auto& published = statements.published();
  const auto texts = schema::target_texts(targets);
  for (auto& rows : tables) {
    std::erase_if(rows, [&](const IndexElement* element) { return published.holds(*element, texts); });
  }
  // A table with few elements writes each with its own statement, whose key
  // parameter the engine finds by its index, so that a small publication
  // costs the same however large the index is; a table with many (a large
  // completion, a rebuild) writes them as one batch while the index is
  // small enough for its scans to cost less than a statement per element.
  const bool large = std::ranges::any_of(tables, [](const auto& rows) { return rows.size() >= batch_rows; });
  bool batches = false;
  if (large) {
    auto contents = content_count(statements);
    if (!contents) return std::unexpected(std::move(contents.error()));
    batches = *contents < batch_up_to;
  }
  // Nodes before the relationships that join them; the nodes this apply
  // created, by table (a batch does not tell).
  std::set<std::string_view> fresh_contents;
  std::set<std::string_view> fresh_layers;
  const auto fresh_end = [&](Table table, const IndexElement& element) {
    switch (table) {
      case Table::contains:
        return fresh_layers.contains(element.from) || fresh_contents.contains(element.to);
      case Table::connected:
        return fresh_contents.contains(element.from) || fresh_contents.contains(element.to);
      case Table::expands:
      case Table::references:
        return fresh_contents.contains(element.from) || fresh_layers.contains(element.to);
      case Table::content:
      case Table::layer:
        return false;
    }
    return false;
  };
  if (!batches) {
    auto small = write_small(statements, *targets_value, tables, texts);
    if (!small) return std::unexpected(std::move(small.error()));
    if (*small) return {};
  }
  for (const auto table :
       {Table::content, Table::layer, Table::contains, Table::connected, Table::expands, Table::references}) {
    const auto& rows = tables.at(static_cast<std::size_t>(table));
    if (batches && rows.size() >= batch_rows) {
      auto written = write_batch(statements, *targets_value, table, rows);
      if (!written) return written;
      for (const auto* element : rows) published.written(*element, texts);
      continue;
    }
    for (const auto* element : rows) {
      Write write = Write::merge;
      if (!schema::is_relationship(table)) {
        write = Write::merge_fresh;
      } else if (fresh_end(table, *element)) {
        write = Write::create;
      }
      auto written = write_element(statements, *targets_value, *element, write);
      if (!written) return std::unexpected(std::move(written.error()));
      if (*written) (table == Table::content ? fresh_contents : fresh_layers).insert(element->id);
      published.written(*element, texts);
    }
  }
  return {};
}

std::expected<void, ChainedError> remove_closure(PreparedStatements& statements,
                                                 const graph::AcceptedGraphPublication& publication) {
  // A node's deletion takes relationships of other publications with it.
  statements.published().clear();
  std::set<std::string> contents;
  std::set<std::string> layers;
  // By table name, then identity.
  std::set<std::pair<std::string_view, std::string>> relationships;
  const auto relationship = [&](Table table, std::string id) {
    relationships.emplace(schema::table_name(table), std::move(id));
  };
  // Keyed by name, not target layer: an action that lost its target layer
  // still goes.
  const auto action = [&](const graph::GraphAction& each) {
    if (const auto table = schema::action_table(each)) relationship(*table, schema::action_identity(each.id));
  };

  contents.insert(schema::content_identity(publication.interaction.id));
  for (const auto& resolved : publication.layers) {
    layers.insert(schema::layer_identity(resolved.layer.id));
    for (const auto& node : resolved.nodes) contents.insert(schema::content_identity(node.id));
    for (std::size_t position = 0; position < resolved.layer.nodes.size(); ++position) {
      relationship(Table::contains,
                   schema::membership_identity(resolved.layer.id, position, resolved.layer.nodes[position]));
    }
    for (const auto& edge : resolved.edges) relationship(Table::connected, schema::edge_identity(edge.id));
    for (const auto& each : resolved.actions) action(each);
  }
  if (publication.root_action) action(*publication.root_action);

  const auto table_of = [](std::string_view name) {
    for (const auto table : {Table::connected, Table::contains, Table::expands, Table::references}) {
      if (schema::table_name(table) == name) return table;
    }
    return Table::connected;  // unreachable: every name above is one of these
  };
  for (const auto& [name, id] : relationships) {
    auto deleted = delete_element(statements, table_of(name), id);
    if (!deleted) return deleted;
  }
  for (const auto& id : layers) {
    auto deleted = delete_element(statements, Table::layer, id);
    if (!deleted) return deleted;
  }
  for (const auto& id : contents) {
    auto deleted = delete_element(statements, Table::content, id);
    if (!deleted) return deleted;
  }
  return {};
}

std::expected<void, ChainedError> write_node(PreparedStatements& statements, const lbug::common::Value& targets,
                                             const graph::GraphNode& node) {
  const auto element = schema::content_element(node);
  auto written = write_element(statements, targets, element);
  if (!written) return std::unexpected(std::move(written.error()));
  statements.published().written(element, target_list(targets));
  return {};
}

std::expected<void, ChainedError> write_action(PreparedStatements& statements, const lbug::common::Value& targets,
                                               const graph::GraphAction& action) {
  const auto element = schema::action_element(action);
  if (!element) return {};
  auto written = write_element(statements, targets, *element);
  if (!written) return std::unexpected(std::move(written.error()));
  statements.published().written(*element, target_list(targets));
  return {};
}

std::expected<void, ChainedError> write_revision(PreparedStatements& statements, graph::SearchTarget target,
                                                 graph::SearchIndexRevision revision) {
  const auto bind = [&] {
    EngineParameters parameters;
    parameters.emplace("target", target_value(target));
    parameters.emplace("revision", std::make_unique<lbug::common::Value>(static_cast<std::int64_t>(revision)));
    return parameters;
  };
  auto updated = statements.execute(write_statements::update_revision, bind());
  if (!updated) return std::unexpected(std::move(updated.error()));
  if ((*updated)->hasNext()) return {};
  auto done = statements.execute(write_statements::write_revision, bind());
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, ChainedError> commit_revision(PreparedStatements& statements, graph::SearchTarget target,
                                                  graph::SearchIndexRevision revision) {
  auto done = write_revision(statements, target, revision);
  if (done) done = exec(statements.connection(), "COMMIT");
  if (!done) (void)exec(statements.connection(), "ROLLBACK");
  return done;
}

std::expected<void, ChainedError> rollback_write(PreparedStatements& statements) {
  return exec(statements.connection(), "ROLLBACK");
}

std::expected<std::optional<graph::SearchIndexRevision>, ChainedError> read_revision(PreparedStatements& statements,
                                                                                     graph::SearchTarget target) {
  EngineParameters parameters;
  parameters.emplace("target", target_value(target));
  auto result = statements.execute(write_statements::read_revision, std::move(parameters));
  if (!result) return std::unexpected(std::move(result.error()));
  const auto first = first_column(**result);
  if (!first.has_row) return std::nullopt;
  if (!holds_int64(first.value)) {
    return std::unexpected(ChainedError("stored revision was not an integer: " + describe(first.value)));
  }
  const auto stored = first.value->getValue<std::int64_t>();
  if (stored <= 0) return std::nullopt;
  return static_cast<graph::SearchIndexRevision>(stored);
}

std::expected<std::uint64_t, ChainedError> revision_count(PreparedStatements& statements) {
  auto result = statements.execute(write_statements::revision_count, {});
  if (!result) return std::unexpected(std::move(result.error()));
  const auto first = first_column(**result);
  if (!holds_int64(first.value)) {
    return std::unexpected(ChainedError("stored revision count was not an integer: " + describe(first.value)));
  }
  const auto count = first.value->getValue<std::int64_t>();
  if (count < 0) return std::unexpected(ChainedError("negative revision count"));
  return static_cast<std::uint64_t>(count);
}

std::expected<std::vector<std::string>, ChainedError> revision_targets(PreparedStatements& statements) {
  auto result = statements.execute(write_statements::revision_targets, {});
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<std::string> out;
  while ((*result)->hasNext()) {
    auto row = (*result)->getNext();
    const lbug::common::Value* value = row->len() > 0 ? row->getValue(0) : nullptr;
    if (value == nullptr || value->isNull() ||
        value->getDataType().getLogicalTypeID() != lbug::common::LogicalTypeID::STRING) {
      return std::unexpected(ChainedError("search inventory identity was not a string: " + describe(value)));
    }
    out.push_back(value->getValue<std::string>());
  }
  return out;
}

}  // namespace vostrek::graph_server::search_index
