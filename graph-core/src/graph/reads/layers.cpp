/*
 * Reads a layer with its contents, or just the interaction that owns it, after an authority check
 * in the same transaction. Resolving leaves the readability rule to storage, whereas the owner
 * lookup applies it here to the bare record, so a change to the rule has to reach both.
 */
#include "graph/reads/layers.h"

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/layers.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

boost::asio::awaitable<GraphResult<NodeId>> owner_on(storage::SqliteGraphStore store, InteractionScope scope,
                                                     LayerId id) {
  // The reference is to the coroutine's own copy of the scope, which lives until the read has
  // finished.
  auto work = [&scope, id](sqlite::Session& session) -> GraphResult<NodeId> {
    if (auto active = scope.require_active_authority(session); !active) return std::unexpected(active.error());
    const auto reader = scope.reader_scope();
    auto record = storage::layers::record(session, reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    // Tested before the state, so a layer outside the reader's scope is reported as missing and
    // not as forbidden.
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

boost::asio::awaitable<GraphResult<ResolvedLayer>> reads::get_layer(const GraphWriter& writer, LayerId id) {
  auto work = [&writer, id](sqlite::Session& session) -> GraphResult<ResolvedLayer> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    // Unlike owner_on, this work refers to the writer itself, so the handle must stay alive during
    // the read.
    return storage::layers::resolve(session, writer.scope().reader_scope(), id, false);
  };
  co_return co_await writer.database().store().read<ResolvedLayer>(std::move(work));
}

boost::asio::awaitable<GraphResult<NodeId>> reads::get_layer_owner(const GraphWriter& writer, LayerId id) {
  return owner_on(writer.database().store(), writer.scope(), id);
}

}  // namespace vostrek::graph
