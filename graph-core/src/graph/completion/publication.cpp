/*
 * Walks the accepted layers breadth first from a root layer and packs them with the interaction
 * node and an optional root action. The overload taking a layer id resolves that layer and passes
 * it to the other, which does the walk. Layers and the node come from the read-ahead object when
 * one is given, otherwise straight from storage. The first error ends the walk, so no partial
 * publication is returned.
 */
#include "graph/completion/publication.h"

#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/sqlite/accepted_layers.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion {

namespace {

// Both overloads go through this choice, so root and target layers come from the same source
// within one walk.
GraphResult<ResolvedLayer> resolve_accepted(sqlite::Session& connection, const storage::ReaderScope& reader,
                                            LayerId layer_id, storage::AcceptedLayers* ahead) {
  if (ahead) return ahead->resolve(connection, reader, layer_id);
  return storage::layers::resolve(connection, reader, layer_id, true);
}

// An error means the read failed; an empty optional means there is no such node. The caller turns
// the second into its own Internal error.
GraphResult<std::optional<GraphNode>> interaction_node(sqlite::Session& connection, NodeId node,
                                                       storage::AcceptedLayers* ahead) {
  if (ahead) return ahead->node(connection, node);
  auto record = storage::nodes::record(connection, node);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<GraphNode>{};
  return std::optional<GraphNode>(std::move((*record)->node));
}

}  // namespace

GraphResult<AcceptedGraphPublication> read_accepted_publication_on(std::optional<GraphAction> root_action,
                                                                   sqlite::Session& connection,
                                                                   const InteractionScope& scope, LayerId root_layer_id,
                                                                   storage::AcceptedLayers* ahead) {
  auto root = resolve_accepted(connection, scope.reader_scope(), root_layer_id, ahead);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_accepted_publication_on(std::move(root_action), connection, scope, std::move(*root), ahead);
}

GraphResult<AcceptedGraphPublication> read_accepted_publication_on(std::optional<GraphAction> root_action,
                                                                   sqlite::Session& connection,
                                                                   const InteractionScope& scope,
                                                                   ResolvedLayer root_layer,
                                                                   storage::AcceptedLayers* ahead) {
  const auto reader = scope.reader_scope();
  // The id is copied out before root_layer is moved into the queue, since it is needed again for
  // the result.
  const LayerId root_layer_id = root_layer.layer.id;
  std::vector<ResolvedLayer> finished;
  std::deque<ResolvedLayer> queue;
  // The root counts as visited from the start, so an action that navigates back to it does not
  // queue it a second time.
  std::unordered_set<LayerId> visited{root_layer_id};
  queue.push_back(std::move(root_layer));
  while (!queue.empty()) {
    // Moved out before the pop, because the loop below still reads its actions after the queue
    // slot is gone.
    ResolvedLayer layer = std::move(queue.front());
    queue.pop_front();
    for (const GraphAction& action : layer.actions) {
      // The state is tested before the kind, so a non-accepted action of another kind also fails
      // the walk, not just a navigate action.
      if (action.state != RecordState::accepted) {
        return std::unexpected(GraphError::internal(fmt::format("accepted layer {} contains non-accepted action {}",
                                                                layer.layer.id.value(), action.id.value())));
      }
      if (action.kind != ActionKind::navigate) continue;
      if (!action.target_layer_id) {
        return std::unexpected(
            GraphError::internal(fmt::format("accepted navigate action {} has no target layer", action.id.value())));
      }
      // A layer is marked when it is queued, not when it is finished. If 7 leads to 8 and 9, and 8
      // also leads to 9, then 9 is resolved once and the result is 7, 8, 9. This also ends the
      // walk on cycles.
      if (!visited.insert(*action.target_layer_id).second) continue;
      auto target = resolve_accepted(connection, reader, *action.target_layer_id, ahead);
      if (!target) return std::unexpected(std::move(target.error()));
      queue.push_back(std::move(*target));
    }
    // The layer is moved away only after its actions have been read to the end.
    finished.push_back(std::move(layer));
  }
  auto interaction = interaction_node(connection, scope.root, ahead);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  if (!*interaction) return std::unexpected(GraphError::internal("accepted interaction node is missing"));
  return AcceptedGraphPublication{.node_id = scope.root,
                                  .interaction = std::move(**interaction),
                                  .root_action = std::move(root_action),
                                  .root_layer_id = root_layer_id,
                                  .layers = std::move(finished)};
}

}  // namespace vostrek::graph::completion
