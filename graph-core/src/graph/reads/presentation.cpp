// Reading a node's presentation before staging a full replacement of it.
#include "graph/reads/presentation.h"

#include <utility>
#include <vector>

#include "graph/interaction_handle.h"
#include "graph/permissions.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

// Runs authority, grant, node, revision and actions in that order inside one read, and the first
// failure ends it with that step's error. The lambda refers to the caller's writer, so the writer
// must outlive the awaited read.
boost::asio::awaitable<GraphResult<NodePresentation>> reads::get_node_presentation(const GraphWriter& writer,
                                                                                   NodeId node) {
  auto work = [&writer, node](sqlite::Session& session) -> GraphResult<NodePresentation> {
    // Both checks come before the node is touched, so a refused caller learns nothing about its
    // content or revision.
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    if (auto granted = authorize_permission(session, writer.scope(), NavigateAdd{.node_id = node}); !granted) {
      return std::unexpected(std::move(granted.error()));
    }
    const auto reader = writer.scope().reader_scope();
    auto visible = storage::nodes::visible(session, reader, node);
    if (!visible) return std::unexpected(std::move(visible.error()));
    // Read in the same session as the node and its actions, so the revision belongs to exactly the
    // state returned with it.
    auto revision = storage::attached_navigation::revision(session, node);
    if (!revision) return std::unexpected(std::move(revision.error()));
    // Accepted actions and the reader's own drafts, the controls of a
    // replacement must bind.
    auto records = storage::actions::for_source(session, reader, node, std::nullopt, false);
    if (!records) return std::unexpected(std::move(records.error()));
    NodePresentation out{.actions = {}, .node = std::move(*visible), .revision = *revision};
    out.actions.reserve(records->size());
    // Only the action of each record is kept, in the order the store gave; the record is left
    // moved-from.
    for (storage::ActionRecord& record : *records) out.actions.push_back(std::move(record.action));
    return out;
  };
  co_return co_await writer.database().store().read<NodePresentation>(std::move(work));
}

boost::asio::awaitable<GraphResult<void>> reads::authorize_interaction_permission(const GraphWriter& writer,
                                                                                  InteractionPermission permission) {
  // The permission is a by-value parameter and lives in the coroutine frame, so the reference
  // stays valid until the read ends.
  auto work = [&writer, &permission](sqlite::Session& session) {
    return authorize_permission(session, writer.scope(), permission);
  };
  co_return co_await writer.database().store().read<void>(std::move(work));
}

}  // namespace vostrek::graph
