// Artifact fingerprints: which draft artifacts a completion is about to
// present, and the pin of a fingerprint the visual-assets service computed.
#include <fmt/format.h>

#include "graph/model/artifact.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/writer/writer.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

GraphError immutable_node() {
  return GraphError::validation(
      "immutable_node", "node",
      "This node was already accepted. Create a new node and connect it to the old node instead of editing history.");
}

}  // namespace

boost::asio::awaitable<GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>>> GraphWriter::draft_artifacts_for(
    std::optional<CurrentTransition> transition) const {
  using Listed = std::vector<std::pair<NodeId, nlohmann::json>>;
  // A stop or fail presents nothing more.
  const bool presents = !transition || std::holds_alternative<current_transition::Advance>(*transition) ||
                        std::holds_alternative<current_transition::Return>(*transition);
  auto work = [this, presents](sqlite::Session& session) -> GraphResult<Listed> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    if (!presents) return Listed{};
    // Every listed node lies in a layer that is not stopped; narrowing to
    // the layers of the completion plan comes with the plan itself.
    return storage::nodes::draft_artifacts(session, scope_.root);
  };
  co_return co_await database_.store().read<Listed>(std::move(work));
}

boost::asio::awaitable<GraphResult<void>> GraphWriter::pin_artifact_fingerprint(NodeId node, nlohmann::json artifact,
                                                                                std::string fingerprint) const {
  auto work = [this, node, &artifact, &fingerprint](sqlite::Session& tx) -> GraphResult<void> {
    if (auto writable = ensure_writable(tx); !writable) return writable;
    auto record = storage::nodes::record(tx, node);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record || (*record)->node.state != RecordState::draft || (*record)->owner_interaction_id != scope_.root) {
      return std::unexpected(GraphError::not_found(fmt::format("draft artifact node {}", node.value())));
    }
    if (artifact.is_object()) artifact["fingerprint"] = fingerprint;
    if (auto valid = validate_artifact(artifact, true); !valid) return valid;
    auto changed = storage::nodes::set_draft_artifact(tx, node, scope_.root, artifact);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) return std::unexpected(immutable_node());
    return {};
  };
  co_return co_await database_.store().write<void>(std::move(work));
}

}  // namespace vostrek::graph
