/*
 * Loads durable invocations either for an action, as an interaction may read it, or for a single
 * child interaction without an authority check. The action path checks authority, finds the
 * action, checks its source node and its state, and then loads the invocations one by one, all in
 * one read transaction. The writer must outlive that read because the work refers to it.
 */
#include "graph/reads/invocations.h"

#include <stdexcept>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

boost::asio::awaitable<GraphResult<std::optional<GraphInvocation>>> durable_invocation_on(
    storage::SqliteGraphStore store, NodeId child) {
  auto work = [child](sqlite::Session& connection) { return storage::invocations::for_child(connection, child); };
  co_return co_await store.read<std::optional<GraphInvocation>>(std::move(work));
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<GraphInvocation>>> reads::action_invocations(const GraphWriter& writer,
                                                                                            ActionId id) {
  auto work = [&writer, id](sqlite::Session& session) -> GraphResult<std::vector<GraphInvocation>> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    const auto reader = writer.scope().reader_scope();
    auto record = storage::actions::record(session, reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(GraphError::not_found(fmt::format("action {}", id.value())));
    const GraphAction& action = (*record)->action;
    // Visibility of the action alone is not enough: if its source node is hidden from the reader,
    // that node's error is returned before the state is considered.
    if (auto source = storage::nodes::visible(session, reader, action.source_node_id); !source) {
      return std::unexpected(std::move(source.error()));
    }
    // An accepted action is readable at this point, and a draft only if action_owned confirms it
    // for the root interaction. An action in another state keeps false and ends in Forbidden.
    bool readable = action.state == RecordState::accepted;
    if (action.state == RecordState::draft) {
      auto owned = storage::invocations::action_owned(session, id, writer.scope().root);
      if (!owned) return std::unexpected(std::move(owned.error()));
      readable = *owned;
    }
    if (!readable) {
      return std::unexpected(
          GraphError::forbidden(fmt::format("action {} is not readable by this interaction", id.value())));
    }
    // This yields child ids only, so each invocation is loaded separately below, in the same
    // order. An action without children gives an empty vector, and one failed load discards the
    // whole list.
    auto children = storage::invocations::for_action(session, id);
    if (!children) return std::unexpected(std::move(children.error()));
    std::vector<GraphInvocation> out;
    out.reserve(children->size());
    for (NodeId child : *children) {
      auto invocation = storage::invocations::for_child(session, child);
      if (!invocation) return std::unexpected(std::move(invocation.error()));
      // for_action lists only children that have an invocation row.
      if (!*invocation) throw std::logic_error("durable invocation vanished inside one read transaction");
      // The first dereference opens the result, the second the optional inside it.
      out.push_back(std::move(**invocation));
    }
    return out;
  };
  co_return co_await writer.database().store().read<std::vector<GraphInvocation>>(std::move(work));
}

boost::asio::awaitable<GraphResult<std::optional<GraphInvocation>>> reads::durable_invocation(
    const GraphDatabase& database, NodeId child) {
  // No authority check is made on this path, and a child without an invocation gives an empty
  // optional.
  return durable_invocation_on(database.store(), child);
}

}  // namespace vostrek::graph
