#pragma once
// The index's tables and what goes into them. Every element carries an
// identity text in `id` ("content:7", "membership:3:0:7", ...) made from
// graph record ids, so the same record always lands on the same element
// whichever publication brings it; every element also lists the search
// targets it was published under ("project:2", "thread:5").
//
// The element functions are pure: they turn an accepted publication's
// records into the values the writes store and the inventory compares.
// Only `create`, `published_targets` and `engine_value` touch the engine,
// whose types stay forward-declared here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/model/accepted_graph.h"
#include "graph/search_index.h"
#include "graph_server/search_index/chained_error.h"
#include "support/json/record.h"

namespace lbug::main {
class Connection;
}
namespace lbug::common {
class Value;
}

namespace vostrek::graph_server::search_index::schema {

// In creation order.
inline constexpr std::array<std::string_view, 7> statements = {
    "CREATE NODE TABLE Content(id STRING, kind STRING, icon STRING, title STRING, detail STRING, state STRING, "
    "published_targets STRING[], PRIMARY KEY(id))",
    "CREATE NODE TABLE Layer(id STRING, state STRING, layout_version INT64, has_layout BOOL, "
    "published_targets STRING[], PRIMARY KEY(id))",
    "CREATE REL TABLE CONNECTED(FROM Content TO Content, id STRING, state STRING, published_targets STRING[])",
    "CREATE REL TABLE CONTAINS(FROM Layer TO Content, id STRING, member_order INT64, x DOUBLE, y DOUBLE, "
    "has_xy BOOL, published_targets STRING[])",
    "CREATE REL TABLE EXPANDS(FROM Content TO Layer, id STRING, source_layer_id STRING, label STRING, "
    "variant STRING, icon STRING, description STRING, relation STRING, state STRING, published_targets STRING[])",
    "CREATE REL TABLE REFERENCES(FROM Content TO Layer, id STRING, source_layer_id STRING, label STRING, "
    "variant STRING, icon STRING, description STRING, relation STRING, state STRING, published_targets STRING[])",
    "CREATE NODE TABLE IndexRevision(target STRING, revision INT64, PRIMARY KEY(target))",
};

// Runs the statements in order on a database that has none of the tables;
// the first failure ends it, wrapped as "create the Dodovad search schema".
// A store that already holds them fails on the first statement.
[[nodiscard]] std::expected<void, ChainedError> create(lbug::main::Connection& connection);

// The tables that hold graph content (IndexRevision only holds bookkeeping).
enum class Table { content, layer, connected, contains, expands, references };

// "Content", "Layer", "CONNECTED", "CONTAINS", "EXPANDS", "REFERENCES".
std::string_view table_name(Table table) noexcept;
bool is_relationship(Table table) noexcept;
// A table's properties other than `id` and `published_targets`, in the
// order the inventory compares them (Content: kind, icon, title, detail,
// state).
std::span<const std::string_view> property_names(Table table) noexcept;

// Identity texts: the prefix and the record ids in decimal.
std::string content_identity(graph::NodeId node);     // "content:7"
std::string layer_identity(graph::LayerId layer);     // "layer:3"
std::string edge_identity(graph::EdgeId edge);        // "edge:9"
std::string action_identity(graph::ActionId action);  // "action:4"
// A member's position in the layer's list is part of it, so a node listed
// twice is two memberships.
std::string membership_identity(graph::LayerId layer, std::size_t position, graph::NodeId member);

// The layout version of a layer without a layout: a null, but of the
// column's type.
struct NullInt64 {
  friend bool operator==(NullInt64, NullInt64) = default;
};
// Texts are STRING, positions and versions INT64, coordinates DOUBLE,
// flags BOOL.
using PropertyValue = std::variant<std::string, std::int64_t, double, bool, NullInt64>;

// One indexed element as the index holds it, less its target list.
struct IndexElement {
  Table table = Table::content;
  std::string id;
  // Relationships only: the identities of the node it leaves and of the one
  // it reaches, in stored direction. Empty for nodes.
  std::string from;
  std::string to;
  // One value per name of property_names(table), in that order.
  std::vector<PropertyValue> properties;

  // The value of one of the table's properties; a name the table lacks is
  // a programming fault.
  const PropertyValue& property(std::string_view name) const;

  friend bool operator==(const IndexElement&, const IndexElement&) = default;
};

IndexElement content_element(const graph::GraphNode& node);
IndexElement layer_element(const graph::GraphLayer& layer);
// One CONTAINS per entry of the layer's member list, in list order, placed
// at the first placement of that node in the layout (0.0, 0.0 and has_xy
// false without one).
std::vector<IndexElement> membership_elements(const graph::GraphLayer& layer);
// From the first endpoint to the second; the direction means nothing.
IndexElement edge_element(const graph::GraphEdge& edge);

// EXPANDS or REFERENCES for a navigate action with a relation, whether or
// not it has a target layer (removal deletes by this); none otherwise.
std::optional<Table> action_table(const graph::GraphAction& action) noexcept;
// The action's relationship when it is indexed: a navigate action with a
// relation and a target layer. Every other action has no element.
std::optional<IndexElement> action_element(const graph::GraphAction& action);

// Every element a publication writes, in the order the writes go: the
// interaction node; per layer, the Layer then its nodes; per layer, its
// memberships, its edges and its indexed actions; the root action. A
// node met twice is listed twice (the later one wins in the index).
std::vector<IndexElement> publication_elements(const graph::AcceptedGraphPublication& publication);

// The targets' text forms, in the given order.
std::vector<std::string> target_texts(std::span<const graph::SearchTarget> targets);
// The same as an engine list of STRING: every write's `$targets`.
std::unique_ptr<lbug::common::Value> published_targets(std::span<const graph::SearchTarget> targets);
// The engine value a write binds for a property.
std::unique_ptr<lbug::common::Value> engine_value(const PropertyValue& value);

namespace detail {
std::expected<std::string, ChainedError> string_encoding(std::string encoded);
}

// The value's JSON encoding, which must be a JSON string, as plain text:
// how record states (and action variants) are stored. Anything else fails
// with "expected a string encoding, got <compact JSON>".
template <class T>
[[nodiscard]] std::expected<std::string, ChainedError> wire(const T& value) {
  return detail::string_encoding(json::write_text(value));
}

}  // namespace vostrek::graph_server::search_index::schema
