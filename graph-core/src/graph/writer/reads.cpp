/*
 * Reads an interaction's input, completion, nodes, layers, assets and invocations, and holds the
 * gate that writes pass first. Each read hands the store one lambda that checks authority and then
 * queries on the same session, so the check and the data belong together. The query runs only if
 * the check succeeds, and errors travel back as values. The completion output has a looser check
 * once the completion has ended, and the free function at the end obtains a writer and delegates
 * to it.
 */
#include <fmt/format.h>

#include "graph/writer/writer.h"
#include "graph/completion/output.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

GraphResult<void> GraphWriter::ensure_writable(sqlite::Session& transaction) const {
  // Checked before anything is read: an imported graph never changes.
  if (scope_.imported) return std::unexpected(GraphError::forbidden("imported conversation graphs are immutable"));
  // Authority comes before the lifecycle, so a caller that has lost it does not learn the
  // completion's state.
  if (auto active = scope_.require_active_authority(transaction); !active) return active;
  auto state = storage::currents::state(transaction, scope_.root);
  if (!state) return std::unexpected(std::move(state.error()));
  // Every lifecycle except active closes the interaction for writing, whichever way the completion
  // ended.
  if (state->lifecycle != CompletionLifecycle::active) {
    return std::unexpected(
        GraphError::forbidden("this interaction already has an accepted completion or terminal completion state"));
  }
  return {};
}

// Gives the answer at the time of this read only. A later operation has to check again in its own
// transaction, because the authority may have changed in between.
boost::asio::awaitable<GraphResult<void>> GraphWriter::require_active_authority() const {
  auto work = [this](sqlite::Session& session) { return scope_.require_active_authority(session); };
  co_return co_await database_.store().read<void>(std::move(work));
}

// The reader scope passed to the query decides what is visible; the authority check alone does not
// limit the rows.
boost::asio::awaitable<GraphResult<InteractionInput>> GraphWriter::interaction_input() const {
  auto work = [this](sqlite::Session& session) -> GraphResult<InteractionInput> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    return storage::contexts::interaction_input(session, scope_.reader_scope());
  };
  co_return co_await database_.store().read<InteractionInput>(std::move(work));
}

// Requires an active authority, unlike completion_output.
boost::asio::awaitable<GraphResult<CompletionState>> GraphWriter::current_completion() const {
  auto work = [this](sqlite::Session& session) -> GraphResult<CompletionState> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    return storage::currents::state(session, scope_.root);
  };
  co_return co_await database_.store().read<CompletionState>(std::move(work));
}

// Reads the state first because the lifecycle selects which authority check applies. The state,
// the check and the output share one session, so a completion ending meanwhile cannot pair the
// wrong check with the output.
boost::asio::awaitable<GraphResult<std::optional<CompletionOutput>>> GraphWriter::completion_output() const {
  auto work = [this](sqlite::Session& session) -> GraphResult<std::optional<CompletionOutput>> {
    auto state = storage::currents::state(session, scope_.root);
    if (!state) return std::unexpected(std::move(state.error()));
    // After the completion ended, a still-current generation may read what
    // it answered.
    auto allowed = state->lifecycle == CompletionLifecycle::active ? scope_.require_active_authority(session)
                                                                   : scope_.require_generation_authority(session);
    // Both checks give the same result type, so one test covers the active and the ended case.
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    return completion::read_output_on(session, scope_);
  };
  co_return co_await database_.store().read<std::optional<CompletionOutput>>(std::move(work));
}

// A node outside the reader scope comes back as the error of visible(), passed on unchanged.
boost::asio::awaitable<GraphResult<GraphNode>> GraphWriter::get_node(NodeId id) const {
  auto work = [this, id](sqlite::Session& session) -> GraphResult<GraphNode> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    return storage::nodes::visible(session, scope_.reader_scope(), id);
  };
  co_return co_await database_.store().read<GraphNode>(std::move(work));
}

// Resolves the layer under this interaction's reader scope, after the same active authority check
// as get_node.
boost::asio::awaitable<GraphResult<ResolvedLayer>> GraphWriter::get_layer(LayerId id) const {
  auto work = [this, id](sqlite::Session& session) -> GraphResult<ResolvedLayer> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    return storage::layers::resolve(session, scope_.reader_scope(), id, false);
  };
  co_return co_await database_.store().read<ResolvedLayer>(std::move(work));
}

// asset_id is captured by reference; it is a by-value parameter, so it lives in the coroutine
// frame until the read has finished.
boost::asio::awaitable<GraphResult<storage::AssetRow>> GraphWriter::visible_detail_asset(NodeId node,
                                                                                         std::string asset_id) const {
  auto work = [this, node, &asset_id](sqlite::Session& session) -> GraphResult<storage::AssetRow> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    // The asset read below takes no reader scope, so this check is what keeps assets of unseen
    // nodes out of reach.
    if (auto visible = storage::nodes::visible(session, scope_.reader_scope(), node); !visible) {
      return std::unexpected(std::move(visible.error()));
    }
    return storage::authored_detail_assets::read_any_state(session, node, asset_id);
  };
  co_return co_await database_.store().read<storage::AssetRow>(std::move(work));
}

// Lists the invocations of one action. The action must be found, its source node visible, and its
// state either accepted or a draft owned by this interaction.
boost::asio::awaitable<GraphResult<std::vector<GraphInvocation>>> GraphWriter::action_invocations(ActionId id) const {
  auto work = [this, id](sqlite::Session& session) -> GraphResult<std::vector<GraphInvocation>> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    const auto reader = scope_.reader_scope();
    auto record = storage::actions::record(session, reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(GraphError::not_found(fmt::format("action {}", id.value())));
    // Refers into record, which must stay alive and unmoved while action is used.
    const GraphAction& action = (*record)->action;
    // Finding the action is not enough: an unseen source node ends the read with that node's
    // error.
    if (auto source = storage::nodes::visible(session, reader, action.source_node_id); !source) {
      return std::unexpected(std::move(source.error()));
    }
    // Accepted gives true at once, a draft depends on the ownership lookup, and any other state
    // stays false and is refused.
    bool readable = action.state == RecordState::accepted;
    if (action.state == RecordState::draft) {
      auto owned = storage::invocations::action_owned(session, id, scope_.root);
      if (!owned) return std::unexpected(std::move(owned.error()));
      readable = *owned;
    }
    if (!readable) {
      return std::unexpected(
          GraphError::forbidden(fmt::format("action {} is not readable by this interaction", id.value())));
    }
    // Yields child ids only, so each invocation is loaded separately below and the answer keeps
    // the order of this list.
    auto children = storage::invocations::for_action(session, id);
    if (!children) return std::unexpected(std::move(children.error()));
    std::vector<GraphInvocation> out;
    out.reserve(children->size());
    for (NodeId child : *children) {
      // An error for one child fails the whole read; a partial list is not returned.
      auto invocation = storage::invocations::for_child(session, child);
      if (!invocation) return std::unexpected(std::move(invocation.error()));
      // for_action lists only children that have an invocation row.
      if (!*invocation) throw std::logic_error("durable invocation vanished inside one read transaction");
      // Two dereferences: the first opens the result, the second the optional tested just above.
      out.push_back(std::move(**invocation));
    }
    return out;
  };
  co_return co_await database_.store().read<std::vector<GraphInvocation>>(std::move(work));
}

// Goes through a writer so that the state is read with the same authority check as the member
// function. The writer stays in this coroutine's frame while its read is awaited, which the lambda
// capturing this depends on.
boost::asio::awaitable<GraphResult<CompletionState>> current_completion(const GraphDatabase& database,
                                                                        NodeId interaction) {
  auto writer = co_await writer_for_subgraph(database, interaction);
  // An interaction that gets no writer is answered with that error, and no completion state is
  // read.
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  co_return co_await writer->current_completion();
}

}  // namespace vostrek::graph
