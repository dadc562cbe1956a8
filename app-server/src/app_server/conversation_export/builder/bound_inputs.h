#pragma once
// Input actions bound to an invoke action that no captured view carries:
// they travel in the header's boundInputs (export version 4), beside the
// ones an imported thread brought along, which stay as the import stored
// them.
//
//   auto standalone = standalone_bound_inputs(std::move(snapshot.bound_input_actions), closures, snapshots);
//   ... collect_bound_input_assets ...
//   auto attached = attach_bound_inputs(records, standalone, std::move(imported), exporter, assets.icon_assets);
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::conversation_export_service {

// The bound input actions no layer of a closure (root actions do not count)
// nor of an invocation's current view holds, in the snapshot's order,
// repeats kept.
std::vector<graph::GraphAction> standalone_bound_inputs(
    std::vector<graph::GraphAction> bound_input_actions,
    std::span<const std::optional<graph::AcceptedGraphClosure>> closures,
    std::span<const graph::InvocationGraphSnapshot> invocation_snapshots);
std::vector<graph::GraphAction> standalone_bound_inputs(
    std::vector<graph::GraphAction> bound_input_actions, std::span<const graph::AcceptedGraphClosure> closures,
    std::span<const graph::InvocationGraphSnapshot> invocation_snapshots);

// The attempt's `export_action`, bound to its portable ids and redactor.
using BoundInputExporter =
    std::function<ExportStateResult<conversation_export::ExportAction>(const graph::GraphAction& action)>;

// Exports each standalone bound input with its icon asset; an imported one
// under the same portable id stays and the new one is dropped. When any is
// held, the header (the first record) gets them in id order and version 4.
// An export failure leaves the records as they were.
ExportStateResult<void> attach_bound_inputs(
    std::vector<conversation_export::ConversationExportRecord>& records, std::span<const graph::GraphAction> standalone,
    std::vector<conversation_export::ExportAction> imported, const BoundInputExporter& export_action,
    const std::unordered_map<graph::ActionId, conversation_export::ExportVisualAssetAssociation>& icon_assets);

}  // namespace vostrek::app_server::conversation_export_service
