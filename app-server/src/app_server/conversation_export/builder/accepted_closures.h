#pragma once
// Lining up the graph server's accepted closures with a thread's turns, the
// test of a closure that must be exported against the current graph rather
// than an immutable snapshot, and the outcome of an attempt that the product
// database still shows running after its run settled.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/records/product_records.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::conversation_export_service {

// What a build reads of the graph for its turns.
struct SnapshotClosures {
  std::vector<std::optional<graph::AcceptedGraphClosure>> closures;  // one per interaction, in order
  std::vector<graph::InvocationGraphSnapshot> invocation_snapshots;
  std::vector<graph::GraphAction> bound_input_actions;
};

// The graph nodes of the interactions, in order; an accepted interaction
// without one is "accepted interaction {id} has no graph node".
ExportStateResult<std::vector<graph::NodeId>> snapshot_roots(std::span<const product::Interaction> interactions);
// The snapshot's closures checked against the roots ("accepted snapshot root
// count mismatch", "accepted snapshot root identity mismatch") and given to
// the interactions with a graph node; only accepted ones keep theirs.
ExportStateResult<SnapshotClosures> lined_up_closures(std::span<const product::Interaction> interactions,
                                                      std::span<const graph::NodeId> roots,
                                                      graph::ConversationGraphSnapshot snapshot);

// Persistent mutations, a converted invoke anywhere, or a layer's navigate
// action without a source layer.
bool needs_current_snapshot(const graph::AcceptedGraphClosure& closure);

// Whether the outcome depends on the completion execution: a settled
// status whose latest attempt still reads "running".
bool settled_outcome_needs_execution(const product::Interaction& interaction);
// For a settled execution: "cancelled" for stopped, "accepted", else
// "execution_failed".
std::string_view settled_outcome(product::RunStatus status);

}  // namespace vostrek::app_server::conversation_export_service
