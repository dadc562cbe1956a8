#pragma once
// Whether the index still says what SQLite says: an index reduced to one
// text per element (identity, properties in the query contract's
// normalised form, targets), the same whether read back from a store or
// computed from the canonical publications, so that the two compare as
// plain sorted lists, whole or per target.
#include <expected>
#include <set>
#include <string>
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

  friend bool operator==(const SearchInventory&, const SearchInventory&) = default;
};

// Reads every element of the store; runs as one job on its worker.
[[nodiscard]] std::expected<SearchInventory, ChainedError> physical_inventory(lbug::main::Connection& connection);

// What writing the closures in order, each under its targets, leaves in
// an index whose relationships all have their endpoints written.
SearchInventory canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>& closures);

}  // namespace vostrek::graph_server::search_index
