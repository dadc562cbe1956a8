/*
 * Runs each read as a function handed to the store, so an authority check and the data it guards
 * see the same read transaction. The reads over a handle keep a reference to the writer, which
 * must stay alive until the awaitable finishes. The overload that takes a database obtains a
 * writer first and then goes through the handle read, while the input children are read without an
 * authority check.
 */
#include "graph/reads/interaction.h"

#include "graph/completion/output.h"
#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/input_children.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

boost::asio::awaitable<GraphResult<std::vector<InteractionInputChild>>> children_on(storage::SqliteGraphStore store,
                                                                                    NodeId interaction) {
  // The id is captured by value and the store is a parameter of the coroutine, so this read
  // depends on nothing the caller owns.
  auto work = [interaction](sqlite::Session& session) {
    return storage::input_children::children(session, interaction);
  };
  co_return co_await store.read<std::vector<InteractionInputChild>>(std::move(work));
}

}  // namespace

boost::asio::awaitable<GraphResult<void>> reads::require_active_authority(const GraphWriter& writer) {
  auto work = [&writer](sqlite::Session& session) { return writer.scope().require_active_authority(session); };
  co_return co_await writer.database().store().read<void>(std::move(work));
}

boost::asio::awaitable<GraphResult<InteractionInput>> reads::interaction_input(const GraphWriter& writer) {
  auto work = [&writer](sqlite::Session& session) -> GraphResult<InteractionInput> {
    // Checking inside the transaction means authority cannot change between the check and the read
    // below it.
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    return storage::contexts::interaction_input(session, writer.scope().reader_scope());
  };
  co_return co_await writer.database().store().read<InteractionInput>(std::move(work));
}

boost::asio::awaitable<GraphResult<CompletionState>> reads::current_completion(const GraphWriter& writer) {
  auto work = [&writer](sqlite::Session& session) -> GraphResult<CompletionState> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    // The state is looked up by the root of the writer's scope, the same key that
    // completion_output uses.
    return storage::currents::state(session, writer.scope().root);
  };
  co_return co_await writer.database().store().read<CompletionState>(std::move(work));
}

boost::asio::awaitable<GraphResult<std::optional<CompletionOutput>>> reads::completion_output(
    const GraphWriter& writer) {
  auto work = [&writer](sqlite::Session& session) -> GraphResult<std::optional<CompletionOutput>> {
    // Read before any authority check, because the lifecycle decides which check applies. An error
    // from this read is therefore returned ahead of an authority error.
    auto state = storage::currents::state(session, writer.scope().root);
    if (!state) return std::unexpected(std::move(state.error()));
    // After the completion ended, a still-current generation may read what
    // it answered.
    auto allowed = state->lifecycle == CompletionLifecycle::active
                       ? writer.scope().require_active_authority(session)
                       : writer.scope().require_generation_authority(session);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    // An empty optional is a success here and means that no output has been accepted; errors
    // travel in the outer result.
    return completion::read_output_on(session, writer.scope());
  };
  co_return co_await writer.database().store().read<std::optional<CompletionOutput>>(std::move(work));
}

boost::asio::awaitable<GraphResult<CompletionState>> reads::current_completion(const GraphDatabase& database,
                                                                               NodeId interaction) {
  auto writer = co_await writer_for_subgraph(database, interaction);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  // Awaited rather than returned as an awaitable: the inner read refers to `writer`, which lives
  // in this frame and would be gone once the function returned.
  co_return co_await reads::current_completion(*writer);
}

boost::asio::awaitable<GraphResult<std::vector<InteractionInputChild>>> reads::interaction_input_children(
    const GraphWriter& writer) {
  // The store and the root id are copied during the call, so the writer need not outlive the
  // returned awaitable.
  return children_on(writer.database().store(), writer.scope().root);
}

}  // namespace vostrek::graph
