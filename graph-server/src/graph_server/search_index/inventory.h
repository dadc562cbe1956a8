#pragma once
// Whether the index still says what SQLite says: an index reduced to one
// text per element (identity, properties in the query contract's
// normalised form, targets), the same whether read back from a store or
// computed from the canonical publications, so that the two compare as
// plain sorted lists, whole or per target.
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/search_index.h"
#include "graph/search_rebuild.h"
#include "graph_server/search_index/chained_error.h"

namespace lbug::main {
class Connection;
}

namespace vostrek::graph_server::search_index {

struct SearchInventory {
  // Compact JSON texts, ascending by bytes.
  std::vector<std::string> entries;

  // The [identity, properties] texts of the entries published under the
  // target, ascending.
  [[nodiscard]] std::expected<std::vector<std::string>, ChainedError> projection(graph::SearchTarget target) const;
  // Every target text any entry names.
  [[nodiscard]] std::expected<std::set<std::string>, ChainedError> target_names() const;
  // `projection` of every target any entry names, by target text, each
  // entry decoded once.
  [[nodiscard]] std::expected<std::map<std::string, std::vector<std::string>>, ChainedError> projections() const;

  friend bool operator==(const SearchInventory&, const SearchInventory&) = default;
};

// Reads every element of the store; runs as one job on its worker.
[[nodiscard]] std::expected<SearchInventory, ChainedError> physical_inventory(lbug::main::Connection& connection);

// What writing the closures in order, each under its targets, leaves in
// an index whose relationships all have their endpoints written.
SearchInventory canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures);

// `canonical_inventory` before its texts are written out: it compares
// with an inventory read back exactly as its texts would, without
// building them.
class CanonicalInventory {
 public:
  struct Reduced;
  // No entries.
  CanonicalInventory();
  explicit CanonicalInventory(std::shared_ptr<const Reduced> reduced);

  // Whether `inventory` is `texts()`, entry for entry.
  [[nodiscard]] bool matches(const SearchInventory& inventory) const;
  [[nodiscard]] SearchInventory texts() const;
  [[nodiscard]] std::size_t size() const;

 private:
  std::shared_ptr<const Reduced> reduced_;
};

CanonicalInventory reduce_canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures);

// An entry's identity: "node", table, id; or "relationship", table, id,
// source id, target id (CONNECTED's two ends in ascending order instead).
using InventoryIdentity = std::vector<std::string>;
// Property name and the compact JSON text of its normalised value, in the
// table's order.
using InventoryProperties = std::vector<std::pair<std::string, std::string>>;

struct InventoryItem {
  InventoryProperties properties;
  std::set<std::string> targets;
};
// The canonical side while it accumulates: one item per identity.
using InventoryMap = std::map<InventoryIdentity, InventoryItem>;

// Replaces the identity's properties (the later closure wins, as the later
// apply does in the index) and adds the targets.
void add_inventory(InventoryMap& map, InventoryIdentity identity, InventoryProperties properties,
                   const std::set<std::string>& targets);
// The action's EXPANDS or REFERENCES entry, when the index holds one.
void add_action_inventory(InventoryMap& map, const graph::GraphAction& action, const std::set<std::string>& targets);

// The compact JSON text [identity, properties, targets], targets sorted.
std::string encode_inventory_entry(const InventoryIdentity& identity, const InventoryProperties& properties,
                                   std::vector<std::string> targets);

}  // namespace vostrek::graph_server::search_index
