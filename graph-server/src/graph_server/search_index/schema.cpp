/*
 * Creates the index's tables and turns graph records into the elements stored in them. Each
 * element function builds the identity texts and the property values of one kind of record;
 * publication_elements strings their results together for a whole publication, with its nodes
 * ahead of its layers' relationships. engine_value and published_targets then turn values and
 * target lists into engine values for binding. The property name arrays and the element functions
 * are tied by position alone, so a change to one needs the same change to the other.
 */
#include "graph_server/search_index/schema.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <lbug.hpp>

#include "graph_server/search_index/statements.h"

namespace vostrek::graph_server::search_index::schema {

namespace {

// The order here must match the braces in the element functions and the names must match the
// columns in `statements`. For example, "title" is at index 2, so property("title") returns
// properties[2], which content_element fills with node.title.
constexpr std::string_view content_properties[] = {"kind", "icon", "title", "detail", "state"};
constexpr std::string_view layer_properties[] = {"state", "layout_version", "has_layout"};
constexpr std::string_view connected_properties[] = {"state"};
constexpr std::string_view contains_properties[] = {"member_order", "x", "y", "has_xy"};
constexpr std::string_view action_properties[] = {"source_layer_id", "label",    "variant", "icon",
                                                  "description",     "relation", "state"};

// The encodings used here are strings by construction; one that is not is
// a broken record type, not a condition to report.
template <class T>
std::string stored_text(const T& value) {
  // A state whose encoding were a number such as 3 would end up here as an error and be thrown, so
  // element functions never store a half-converted value.
  auto text = wire(value);
  if (!text) throw std::logic_error(text.error().full());
  return std::move(*text);
}

}  // namespace

std::expected<void, ChainedError> create(lbug::main::Connection& connection) {
  // One transaction: one flush instead of one per table, and a store is
  // never left with half a schema.
  const auto failed = [&](const ChainedError& error) {
    (void)exec(connection, "ROLLBACK");
    // The rollback's own result is dropped, so the caller gets the error that stopped the work and
    // not a later one. The same path serves a failed BEGIN, when there is nothing to roll back.
    return std::unexpected(error.context("create the Dodovad search schema"));
  };
  if (auto begun = exec(connection, "BEGIN TRANSACTION"); !begun) return failed(begun.error());
  for (const auto statement : statements) {
    if (auto done = exec(connection, statement); !done) return failed(done.error());
  }
  // None of the tables counts as created until this succeeds; a failed commit also goes through
  // the rollback, so the connection is not knowingly left inside a transaction.
  if (auto committed = exec(connection, "COMMIT"); !committed) return failed(committed.error());
  return {};
}

// These texts must equal the table names in `statements`. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new Table value.
std::string_view table_name(Table table) noexcept {
  switch (table) {
    case Table::content:
      return "Content";
    case Table::layer:
      return "Layer";
    case Table::connected:
      return "CONNECTED";
    case Table::contains:
      return "CONTAINS";
    case Table::expands:
      return "EXPANDS";
    case Table::references:
      return "REFERENCES";
  }
  // Reached only for a value outside the enumerators; it gives an empty name.
  return {};
}

// Defined by exclusion: a new Table value counts as a relationship until it is named here, which
// matters when adding a node table.
bool is_relationship(Table table) noexcept { return table != Table::content && table != Table::layer; }

// The spans view constants of static lifetime, so callers may keep them.
std::span<const std::string_view> property_names(Table table) noexcept {
  switch (table) {
    case Table::content:
      return content_properties;
    case Table::layer:
      return layer_properties;
    case Table::connected:
      return connected_properties;
    case Table::contains:
      return contains_properties;
    // EXPANDS and REFERENCES have the same columns, so both use one list and action_element needs
    // a single layout.
    case Table::expands:
    case Table::references:
      return action_properties;
  }
  return {};
}

// The prefix keeps records of different kinds with the same number apart: node 7 is "content:7"
// while layer 7 is "layer:7".
std::string content_identity(graph::NodeId node) { return fmt::format("content:{}", node.value()); }
std::string layer_identity(graph::LayerId layer) { return fmt::format("layer:{}", layer.value()); }
std::string edge_identity(graph::EdgeId edge) { return fmt::format("edge:{}", edge.value()); }
std::string action_identity(graph::ActionId action) { return fmt::format("action:{}", action.value()); }

// For layer 3 with node 7 at positions 0 and 2 this gives "membership:3:0:7" and
// "membership:3:2:7". Moving a member within the list therefore changes its identity.
std::string membership_identity(graph::LayerId layer, std::size_t position, graph::NodeId member) {
  return fmt::format("membership:{}:{}:{}", layer.value(), position, member.value());
}

// Finds the name's index in the table's list and reads the value at that index. The size check
// stops an element whose values were not all filled in before it is indexed. The reference lasts
// only as long as the element's properties do.
const PropertyValue& IndexElement::property(std::string_view name) const {
  const auto names = property_names(table);
  const auto found = std::ranges::find(names, name);
  if (found == names.end() || properties.size() != names.size()) {
    throw std::logic_error(fmt::format("{} has no property {}", table_name(table), name));
  }
  return properties[static_cast<std::size_t>(found - names.begin())];
}

IndexElement content_element(const graph::GraphNode& node) {
  return IndexElement{.table = Table::content,
                      .id = content_identity(node.id),
                      .from = {},
                      .to = {},
                      .properties = {node.kind, node.icon, node.title, node.detail, stored_text(node.state)}};
}

IndexElement layer_element(const graph::GraphLayer& layer) {
  // Both branches are made PropertyValue because the conditional operator needs one common type.
  // The value is null exactly when has_layout, the last property, is false.
  const PropertyValue version =
      layer.layout ? PropertyValue(static_cast<std::int64_t>(layer.layout->version)) : PropertyValue(NullInt64{});
  return IndexElement{.table = Table::layer,
                      .id = layer_identity(layer.id),
                      .from = {},
                      .to = {},
                      .properties = {stored_text(layer.state), version, layer.layout.has_value()}};
}

// With nodes {7, 9} and a placement only for 9 at (1.5, 2.0), the properties are {0, 0.0, 0.0,
// false} and {1, 1.5, 2.0, true}. Each member searches the placements from the start, so the cost
// grows with members times placements.
std::vector<IndexElement> membership_elements(const graph::GraphLayer& layer) {
  std::vector<IndexElement> out;
  out.reserve(layer.nodes.size());
  const auto from = layer_identity(layer.id);
  for (std::size_t position = 0; position < layer.nodes.size(); ++position) {
    const auto member = layer.nodes[position];
    // Points into the layer's own layout, which the const reference leaves unchanged for the whole
    // loop; null means the member has no placement.
    const graph::NodePlacement* placement = nullptr;
    if (layer.layout) {
      const auto& placements = layer.layout->placements;
      const auto found = std::ranges::find(placements, member, &graph::NodePlacement::node_id);
      if (found != placements.end()) placement = &*found;
    }
    // The last property tells a node really placed at (0.0, 0.0) from one without a placement,
    // whose coordinates are filled with the same zeros.
    out.push_back(IndexElement{.table = Table::contains,
                               .id = membership_identity(layer.id, position, member),
                               .from = from,
                               .to = content_identity(member),
                               .properties = {static_cast<std::int64_t>(position), placement ? placement->x : 0.0,
                                              placement ? placement->y : 0.0, placement != nullptr}});
  }
  return out;
}

IndexElement edge_element(const graph::GraphEdge& edge) {
  return IndexElement{.table = Table::connected,
                      .id = edge_identity(edge.id),
                      .from = content_identity(edge.endpoints[0]),
                      .to = content_identity(edge.endpoints[1]),
                      .properties = {stored_text(edge.state)}};
}

std::optional<Table> action_table(const graph::GraphAction& action) noexcept {
  if (action.kind != graph::ActionKind::navigate || !action.relation) return std::nullopt;
  // Any relation other than expand falls to REFERENCES, including one added to the enum later.
  return *action.relation == graph::NavigateRelation::expand ? Table::expands : Table::references;
}

// A table being returned proves that the relation is set, which is why it is dereferenced below
// without another test. A missing source layer, icon or description is stored as empty text, so
// the index cannot tell an absent icon from an empty one.
std::optional<IndexElement> action_element(const graph::GraphAction& action) {
  const auto table = action_table(action);
  if (!table || !action.target_layer_id) return std::nullopt;
  return IndexElement{.table = *table,
                      .id = action_identity(action.id),
                      .from = content_identity(action.source_node_id),
                      .to = layer_identity(*action.target_layer_id),
                      .properties = {action.source_layer_id ? layer_identity(*action.source_layer_id) : std::string(),
                                     action.label, stored_text(action.variant), action.icon.value_or(std::string()),
                                     action.description.value_or(std::string()),
                                     std::string(graph::to_string(*action.relation)), stored_text(action.state)}};
}

std::vector<IndexElement> publication_elements(const graph::AcceptedGraphPublication& publication) {
  std::vector<IndexElement> out;
  out.push_back(content_element(publication.interaction));
  // This pass lists the nodes of every layer before the next pass lists a relationship. An action
  // in the first layer may lead to the second, and with a single pass it would come ahead of the
  // Layer element it points to.
  for (const auto& resolved : publication.layers) {
    out.push_back(layer_element(resolved.layer));
    for (const auto& node : resolved.nodes) out.push_back(content_element(node));
  }
  for (const auto& resolved : publication.layers) {
    for (auto& membership : membership_elements(resolved.layer)) out.push_back(std::move(membership));
    for (const auto& edge : resolved.edges) out.push_back(edge_element(edge));
    for (const auto& action : resolved.actions) {
      if (auto element = action_element(action)) out.push_back(std::move(*element));
    }
  }
  // The root action belongs to no layer's action list, so it is added separately, after the Layer
  // elements it may target.
  if (publication.root_action) {
    if (auto element = action_element(*publication.root_action)) out.push_back(std::move(*element));
  }
  return out;
}

std::vector<std::string> target_texts(std::span<const graph::SearchTarget> targets) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const auto& target : targets) out.push_back(target.to_string());
  return out;
}

// The element type is given explicitly, so an empty span still gives a list of STRING.
std::unique_ptr<lbug::common::Value> published_targets(std::span<const graph::SearchTarget> targets) {
  std::vector<std::unique_ptr<lbug::common::Value>> texts;
  texts.reserve(targets.size());
  for (auto& text : target_texts(targets)) texts.push_back(std::make_unique<lbug::common::Value>(text));
  return std::make_unique<lbug::common::Value>(lbug::common::LogicalType::LIST(lbug::common::LogicalType::STRING()),
                                               std::move(texts));
}

// std::visit picks the overload for the alternative held, so a string, number or flag becomes the
// engine value of its own type.
std::unique_ptr<lbug::common::Value> engine_value(const PropertyValue& value) {
  struct Visit {
    std::unique_ptr<lbug::common::Value> operator()(const std::string& text) const {
      return std::make_unique<lbug::common::Value>(text);
    }
    std::unique_ptr<lbug::common::Value> operator()(std::int64_t number) const {
      return std::make_unique<lbug::common::Value>(number);
    }
    std::unique_ptr<lbug::common::Value> operator()(double number) const {
      return std::make_unique<lbug::common::Value>(number);
    }
    std::unique_ptr<lbug::common::Value> operator()(bool flag) const {
      return std::make_unique<lbug::common::Value>(flag);
    }
    // The null is created with the INT64 type, matching the layout_version column it is bound to.
    std::unique_ptr<lbug::common::Value> operator()(NullInt64) const {
      return std::make_unique<lbug::common::Value>(
          lbug::common::Value::createNullValue(lbug::common::LogicalType::INT64()));
    }
  };
  return std::visit(Visit{}, value);
}

namespace detail {

// Parsing removes the quotes and escapes: the encoding "active", quotes included, becomes the
// plain text active, while 3 fails with "expected a string encoding, got 3".
std::expected<std::string, ChainedError> string_encoding(std::string encoded) {
  auto text = json::read_text<std::string>(encoded);
  if (!text) return std::unexpected(ChainedError("expected a string encoding, got " + encoded));
  return std::move(*text);
}

}  // namespace detail

}  // namespace vostrek::graph_server::search_index::schema
