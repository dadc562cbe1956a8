#include "graph/completion/publication.h"

#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion {

GraphResult<AcceptedGraphPublication> read_accepted_publication_on(std::optional<GraphAction> root_action,
                                                                   sqlite::Session& connection,
                                                                   const InteractionScope& scope,
                                                                   LayerId root_layer_id) {
  auto root = storage::layers::resolve(connection, scope.reader_scope(), root_layer_id, true);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_accepted_publication_on(std::move(root_action), connection, scope, std::move(*root));
}

GraphResult<AcceptedGraphPublication> read_accepted_publication_on(std::optional<GraphAction> root_action,
                                                                   sqlite::Session& connection,
                                                                   const InteractionScope& scope,
                                                                   ResolvedLayer root_layer) {
  const auto reader = scope.reader_scope();
  const LayerId root_layer_id = root_layer.layer.id;
  std::vector<ResolvedLayer> finished;
  std::deque<ResolvedLayer> queue;
  std::unordered_set<LayerId> visited{root_layer_id};
  queue.push_back(std::move(root_layer));
  while (!queue.empty()) {
    ResolvedLayer layer = std::move(queue.front());
    queue.pop_front();
    for (const GraphAction& action : layer.actions) {
      if (action.state != RecordState::accepted) {
        return std::unexpected(GraphError::internal(fmt::format("accepted layer {} contains non-accepted action {}",
                                                                layer.layer.id.value(), action.id.value())));
      }
      if (action.kind != ActionKind::navigate) continue;
      if (!action.target_layer_id) {
        return std::unexpected(
            GraphError::internal(fmt::format("accepted navigate action {} has no target layer", action.id.value())));
      }
      if (!visited.insert(*action.target_layer_id).second) continue;
      auto target = storage::layers::resolve(connection, reader, *action.target_layer_id, true);
      if (!target) return std::unexpected(std::move(target.error()));
      queue.push_back(std::move(*target));
    }
    finished.push_back(std::move(layer));
  }
  auto interaction = storage::nodes::record(connection, scope.root);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  if (!*interaction) return std::unexpected(GraphError::internal("accepted interaction node is missing"));
  return AcceptedGraphPublication{.node_id = scope.root,
                                  .interaction = std::move((*interaction)->node),
                                  .root_action = std::move(root_action),
                                  .root_layer_id = root_layer_id,
                                  .layers = std::move(finished)};
}

}  // namespace vostrek::graph::completion
