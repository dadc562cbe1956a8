// The pin of an artifact fingerprint the visual-assets service computed.
#include "graph/writer/artifacts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/model/artifact.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

GraphError immutable_node() {
  return GraphError::validation(
      "immutable_node", "node",
      "This node was already accepted. Create a new node and connect it to the old node instead of editing history.");
}

}  // namespace

boost::asio::awaitable<GraphResult<void>> writer::pin_artifact_fingerprint(const GraphWriter& writer, NodeId node,
                                                                           std::string fingerprint) {
  // The read, the change, the check and the update share one write transaction, so the artifact
  // written back is the one just read with one member set. The captured references point into the
  // coroutine frame, which lasts until the write has been awaited.
  auto work = [&writer, node, &fingerprint](sqlite::Session& tx) -> GraphResult<void> {
    if (auto writable = writer.ensure_writable(tx); !writable) return writable;
    auto record = storage::nodes::record(tx, node);
    if (!record) return std::unexpected(std::move(record.error()));
    // The state is left to the guarded update: a node accepted or discarded
    // since the listing is history, not a missing node.
    if (!*record || (*record)->owner_interaction_id != writer.scope().root || !(*record)->node.artifact) {
      // One answer covers the three cases, so a caller cannot learn from it that another
      // interaction's node exists.
      return std::unexpected(GraphError::not_found(fmt::format("draft artifact node {}", node.value())));
    }
    nlohmann::json artifact = std::move(*(*record)->node.artifact);
    // A value that is not an object goes on to the check unchanged; a string index on a JSON array
    // or number would throw.
    if (artifact.is_object()) artifact["fingerprint"] = std::move(fingerprint);
    if (auto valid = validate_artifact(artifact, true); !valid) return valid;
    auto changed = storage::nodes::update_draft_artifact(tx, node, writer.scope().root, artifact);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The lookup above already settled existence and owner in this transaction, so a count of 0
    // points to the state.
    if (*changed != 1) return std::unexpected(immutable_node());
    return {};
  };
  co_return co_await writer.database().store().write<void>(std::move(work));
}

}  // namespace vostrek::graph
