/*
 * Finds an accepted action by id in two steps: a walk over the layers reachable from the
 * completion's output, then a lookup among the interaction's own accepted actions. An empty result
 * from the walk leads to the second step, while a read error ends the search at once.
 */
#include "graph/interaction_handle.h"
#include "graph/reads/actions.h"
#include "graph/reads/interaction.h"
#include "graph/reads/layers.h"
#include "graph_server/routes/actions/accepted_action.h"

#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>

namespace vostrek::graph_server {

namespace {

// Breadth first over the accepted graph from the output's root layer: each
// layer once, its actions in order, accepted navigate actions queueing
// their targets.
boost::asio::awaitable<std::expected<std::optional<graph::GraphAction>, ApiError>> find_in_output(
    const graph::GraphWriter& writer, graph::ActionId id) {
  auto output = co_await graph::reads::completion_output(writer);
  if (!output) co_return std::unexpected(ApiError::from(output.error()));
  // Without an output there is nothing to walk; this is empty rather than an error, so the owned
  // lookup still runs.
  if (!*output) co_return std::optional<graph::GraphAction>{};
  std::unordered_set<graph::LayerId> visited{(*output)->root_layer.layer.id};
  std::deque<graph::LayerId> queue;
  // The root comes resolved with the output and needs no get_layer. Its id had to be copied into
  // visited before this move.
  std::optional<graph::ResolvedLayer> layer = std::move((*output)->root_layer);
  while (layer) {
    for (auto& action : layer->actions) {
      if (action.state != graph::RecordState::accepted) continue;
      if (action.id == id) co_return std::optional<graph::GraphAction>(std::move(action));
      // Targets are marked when queued, not when read, so cycles end and shared targets are read
      // once. If root 1 leads to 2 and 3, and both lead to 1 and 4, the reads are 2, 3 and 4.
      if (action.kind == graph::ActionKind::navigate && action.target_layer_id &&
          visited.insert(*action.target_layer_id).second) {
        queue.push_back(*action.target_layer_id);
      }
    }
    // Frees the walked layer before the next read suspends.
    layer.reset();
    if (queue.empty()) break;
    const graph::LayerId next = queue.front();
    queue.pop_front();
    auto read = co_await graph::reads::get_layer(writer, next);
    if (!read) co_return std::unexpected(ApiError::from(read.error()));
    layer = std::move(*read);
  }
  co_return std::optional<graph::GraphAction>{};
}

}  // namespace

boost::asio::awaitable<std::expected<graph::GraphAction, ApiError>> accepted_action(const graph::GraphWriter& writer,
                                                                                    graph::ActionId id) {
  auto reachable = co_await find_in_output(writer, id);
  if (!reachable) co_return std::unexpected(std::move(reachable.error()));
  if (*reachable) co_return std::move(**reachable);

  // The interaction's own accepted actions, reachable or not.
  auto owned = co_await graph::reads::owned_accepted_action(writer, id);
  if (!owned) co_return std::unexpected(ApiError::from(owned.error()));
  if (*owned) co_return std::move(**owned);
  // Reached only when both lookups succeeded and found nothing.
  co_return std::unexpected(
      ApiError::make(404, "action_not_found", "This completion has no accepted action with that identity."));
}

}  // namespace vostrek::graph_server
