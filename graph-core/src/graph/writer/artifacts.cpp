// Artifact fingerprints: which draft artifacts a completion is about to
// present, and the pin of a fingerprint the visual-assets service computed.
#include <fmt/format.h>

#include "graph/completion/plan.h"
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
  auto work = [this, &transition](sqlite::Session& session) -> GraphResult<Listed> {
    if (auto active = scope_.require_active_authority(session); !active) return std::unexpected(active.error());
    // An advance or a return presents the layers its own layer reaches; a
    // stop or fail presents nothing more.
    std::optional<LayerId> layer;
    if (transition) {
      if (const auto* advance = std::get_if<current_transition::Advance>(&*transition)) {
        layer = advance->layer_id;
      } else if (const auto* to = std::get_if<current_transition::Return>(&*transition)) {
        layer = to->layer_id;
      } else {
        return Listed{};
      }
    }
    auto plan = layer ? completion::CompletionPlan::build_current(session, scope_, *layer)
                      : completion::CompletionPlan::build(session, scope_);
    // The acceptance that follows builds its own plan and reports what is
    // wrong with it; until then nothing is presented.
    if (!plan) return Listed{};
    // Every row is converted before any is dropped, so a damaged row fails
    // the listing whether or not the plan holds its node.
    auto listed = storage::nodes::draft_artifacts(session, scope_.root);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::erase_if(*listed, [&](const auto& pair) { return !plan->nodes.contains(pair.first); });
    return std::move(*listed);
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
