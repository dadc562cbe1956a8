#include "graph_server/visual_assets/symbol_candidates.h"

#include "graph/model/icon_catalog/catalog.h"

namespace vostrek::graph_server {

namespace {

std::vector<graph::TextCandidate> build_symbol_candidates() {
  const auto& catalog = graph::bundled_symbol_catalog();
  std::vector<graph::TextCandidate> candidates;
  candidates.reserve(catalog.icons.size());
  for (const auto& symbol : catalog.icons) {
    candidates.push_back(graph::TextCandidate{.id = "symbol:" + symbol.name,
                                              .name = symbol.name,
                                              .description = symbol.description,
                                              .aliases = symbol.aliases,
                                              .categories = symbol.categories,
                                              .tags = symbol.tags,
                                              .use_cases = symbol.use_cases,
                                              .kind = "symbol",
                                              .icon = nlohmann::json(symbol.name)});
  }
  return candidates;
}

}  // namespace

const std::shared_ptr<const std::vector<graph::TextCandidate>>& symbol_candidates() {
  static const std::shared_ptr<const std::vector<graph::TextCandidate>> candidates =
      std::make_shared<const std::vector<graph::TextCandidate>>(build_symbol_candidates());
  return candidates;
}

}  // namespace vostrek::graph_server
