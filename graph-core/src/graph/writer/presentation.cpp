// Reading a node's presentation and staging a full replacement of it.
#include <utility>
#include <vector>

#include "graph/completion/attached_navigation.h"
#include "graph/permissions.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/writer/writer.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<NodePresentation>> GraphWriter::get_node_presentation(NodeId node) const {
  auto work = [this, node](sqlite::Session& session) -> GraphResult<NodePresentation> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    if (auto granted = authorize_permission(session, scope_, NavigateAdd{.node_id = node}); !granted) {
      return std::unexpected(std::move(granted.error()));
    }
    const auto reader = scope_.reader_scope();
    auto visible = storage::nodes::visible(session, reader, node);
    if (!visible) return std::unexpected(std::move(visible.error()));
    auto revision = storage::attached_navigation::revision(session, node);
    if (!revision) return std::unexpected(std::move(revision.error()));
    // Accepted actions and the reader's own drafts, the controls of a
    // replacement must bind.
    auto records = storage::actions::for_source(session, reader, node, std::nullopt, false);
    if (!records) return std::unexpected(std::move(records.error()));
    NodePresentation out{.actions = {}, .node = std::move(*visible), .revision = *revision};
    out.actions.reserve(records->size());
    for (storage::ActionRecord& record : *records) out.actions.push_back(std::move(record.action));
    return out;
  };
  co_return co_await database_.store().read<NodePresentation>(std::move(work));
}

boost::asio::awaitable<GraphResult<void>> GraphWriter::authorize_interaction_permission(
    InteractionPermission permission) const {
  auto work = [this, &permission](sqlite::Session& session) {
    return authorize_permission(session, scope_, permission);
  };
  co_return co_await database_.store().read<void>(std::move(work));
}

boost::asio::awaitable<GraphResult<void>> GraphWriter::stage_node_presentation(
    NodeId node, std::uint64_t expected_revision, nlohmann::json authored_detail,
    std::vector<PreparedDetailAsset> prepared_assets) const {
  co_return co_await attached_navigation::stage_presentation(*this, node, expected_revision, std::move(authored_detail),
                                                             std::move(prepared_assets));
}

}  // namespace vostrek::graph
