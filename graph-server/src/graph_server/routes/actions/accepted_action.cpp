#include "graph_server/routes/actions/accepted_action.h"

#include "graph/writer/accepted_actions.h"
#include "graph/writer/writer.h"

namespace vostrek::graph_server {

boost::asio::awaitable<std::expected<graph::GraphAction, ApiError>> accepted_action(const graph::GraphWriter& writer,
                                                                                    graph::ActionId id) {
  // GAP, until GraphWriter::completion_output exists: first read the
  // completion's output (its active-authority check included; a failure
  // answers) and, when it has a root action and a root layer, walk the
  // accepted graph breadth first from that layer: each layer once (a set of
  // visited ids), its actions in order, the wanted id in state accepted
  // ends the walk, and every accepted navigate action with a target layer
  // not yet visited queues that layer, read with GraphWriter::get_layer (a
  // failure answers). Only what that walk does not find falls through to
  // the direct read below.

  // The interaction's own accepted actions, reachable or not.
  auto owned = co_await graph::owned_accepted_action(writer, id);
  if (!owned) co_return std::unexpected(ApiError::from(owned.error()));
  if (*owned) co_return std::move(**owned);
  co_return std::unexpected(
      ApiError::make(404, "action_not_found", "This completion has no accepted action with that identity."));
}

}  // namespace vostrek::graph_server
