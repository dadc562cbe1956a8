#include "graph_server/search_index/inventory.h"

namespace vostrek::graph_server::search_index {

std::expected<std::vector<std::string>, ChainedError> SearchInventory::projection(graph::SearchTarget) const {
  return std::unexpected(ChainedError("search inventory not available"));
}

std::expected<std::set<std::string>, ChainedError> SearchInventory::target_names() const {
  return std::unexpected(ChainedError("search inventory not available"));
}

std::expected<SearchInventory, ChainedError> physical_inventory(lbug::main::Connection&) {
  return std::unexpected(ChainedError("search inventory not available"));
}

SearchInventory canonical_inventory(const std::vector<graph::SearchIndexRebuildClosure>&) { return {}; }

}  // namespace vostrek::graph_server::search_index
