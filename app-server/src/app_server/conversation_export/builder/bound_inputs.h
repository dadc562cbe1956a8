#pragma once
// The input actions bound to a reusable invoke that no exported view shows:
// the header carries them (from version 4) so the calls stay answerable.
#include <optional>
#include <span>
#include <vector>

#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/conversation_export/record_stream.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/conversation_snapshot.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;
class ProjectPathRedactor;

// Of the snapshot's bound input actions, those no closure and no invocation
// current shows; turns without a closure are passed over.
std::vector<graph::GraphAction> standalone_bound_inputs(
    std::vector<graph::GraphAction> bound_inputs, std::span<const std::optional<graph::AcceptedGraphClosure>> closures,
    std::span<const graph::InvocationGraphSnapshot> invocations);
std::vector<graph::GraphAction> standalone_bound_inputs(std::vector<graph::GraphAction> bound_inputs,
                                                        std::span<const graph::AcceptedGraphClosure> closures,
                                                        std::span<const graph::InvocationGraphSnapshot> invocations);

// Writes the standalone and the imported bound inputs into the header and
// raises it to version 4 when there are any.
ExportStateResult<void> attach_bound_inputs(std::vector<conversation_export::ConversationExportRecord>& records,
                                            std::span<const graph::GraphAction> standalone,
                                            std::vector<conversation_export::ExportAction> imported, PortableIds& ids,
                                            const ProjectPathRedactor& redactor,
                                            const BoundInputIconAssets& icon_assets);

}  // namespace vostrek::app_server::conversation_export_service
