/*
 * Answers two questions for the interaction behind a writer, each in one store read: which inputs
 * its root node was started with, and which interaction owns a given layer. The public functions
 * take the store and the ids or scope out of the writer and pass them by value to a coroutine
 * helper. Only the owner lookup checks authority and readability.
 */
#include "graph/writer/control_reads.h"

#include <fmt/format.h>

#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/writer/writer.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

boost::asio::awaitable<GraphResult<std::vector<InteractionInputChild>>> children_on(storage::SqliteGraphStore store,
                                                                                    NodeId interaction) {
  auto work = [interaction](sqlite::Session& session) {
    return storage::input_children::children(session, interaction);
  };
  co_return co_await store.read<std::vector<InteractionInputChild>>(std::move(work));
}

boost::asio::awaitable<GraphResult<NodeId>> owner_on(storage::SqliteGraphStore store, InteractionScope scope,
                                                     LayerId id) {
  // Authority, lookup and readability are judged in the same read, so they see one state. `scope`
  // is a parameter of this coroutine and outlives the awaited read.
  auto work = [&scope, id](sqlite::Session& session) -> GraphResult<NodeId> {
    if (auto active = scope.require_active_authority(session); !active) return std::unexpected(active.error());
    const auto reader = scope.reader_scope();
    auto record = storage::layers::record(session, reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(GraphError::not_found(fmt::format("layer {}", id.value())));
    // The rule of get_layer: accepted layers, and the reader's own in any
    // state.
    if ((*record)->layer.state != RecordState::accepted && (*record)->owner_interaction_id != reader.interaction) {
      return std::unexpected(
          GraphError::forbidden(fmt::format("layer {} is not readable by this interaction", id.value())));
    }
    return (*record)->owner_interaction_id;
  };
  co_return co_await store.read<NodeId>(std::move(work));
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<InteractionInputChild>>> interaction_input_children(
    const GraphWriter& writer) {
  // Not a coroutine itself: the arguments are evaluated now and kept in the helper's frame, so the
  // lazily started awaitable does not go back to the `writer` reference.
  return children_on(writer.database().store(), writer.scope().root);
}

boost::asio::awaitable<GraphResult<NodeId>> get_layer_owner(const GraphWriter& writer, LayerId id) {
  return owner_on(writer.database().store(), writer.scope(), id);
}

}  // namespace vostrek::graph
