#pragma once
// The graph reads of an export's pictures: each asset's metadata and bytes
// at the revision the accepted snapshot pinned. A picture that changed
// meanwhile is the graph server's "asset_snapshot_changed", passed up
// unchanged for the driver's retry.
#include <span>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/product/conversations/export_build_error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/node.h"

namespace vostrek::app_server::runtime {
class RuntimeClient;
}

namespace vostrek::app_server::conversation_export_service {

class ProjectPathRedactor;

// Over the closures in the order given and the context image nodes; with
// `pins_required` every read names the snapshot's revision. In share mode
// the size estimate of the contents is held to the transport limit.
async::Awaitable<ExportBuildResult<VisualAssets>> collect_visual_assets_with_context_icons(
    std::span<const graph::AcceptedGraphClosure* const> closures, std::span<const graph::GraphNode> context_image_nodes,
    const runtime::RuntimeClient& runtime, const ProjectPathRedactor& redactor, bool pins_required);

// The image icons of the standalone bound input actions, one action at a
// time.
async::Awaitable<ExportBuildResult<BoundInputAssets>> collect_bound_input_assets(
    std::span<const graph::GraphAction> actions, std::span<const graph::AcceptedGraphClosure* const> closures,
    const runtime::RuntimeClient& runtime, const ProjectPathRedactor& redactor);

}  // namespace vostrek::app_server::conversation_export_service
