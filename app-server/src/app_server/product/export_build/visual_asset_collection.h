#pragma once
// The reads of an export's pictures: for every pin a metadata read of the
// node's detail asset at its pinned revision, and for every new digest one
// content read, one after another. The checks are the builder's collector;
// a runtime error passes up unchanged, "asset_snapshot_changed" included,
// which the drivers retry.
//
//   auto order = closure_order(snapshot.closures, invocation_asset_closures);
//   auto assets = co_await collect_visual_assets_with_context_icons(runtime, order, context_nodes, redactor, flag);
#include <span>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/product/export_build/export_build_error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/node.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}

namespace vostrek::app_server::conversation_export_service {

class ProjectPathRedactor;

// The closures, nodes and redactor must stay alive until the result.
// Errors: `InvalidState`, `ShareSnapshotTooLarge` with the estimate in share
// mode, `Runtime` unchanged.
async::Awaitable<ExportBuildResult<VisualAssets>> collect_visual_assets_with_context_icons(
    const runtime::RuntimeClient& runtime, std::span<const graph::AcceptedGraphClosure* const> closures,
    std::span<const graph::GraphNode> context_image_nodes, const ProjectPathRedactor& redactor, bool pins_required);

// Each standalone bound input's image icon, collected alone in the closure
// of its source node with pins required; the contents merged.
async::Awaitable<ExportBuildResult<BoundInputAssets>> collect_bound_input_assets(
    const runtime::RuntimeClient& runtime, std::span<const graph::GraphAction> actions,
    std::span<const graph::AcceptedGraphClosure* const> closures, const ProjectPathRedactor& redactor);

}  // namespace vostrek::app_server::conversation_export_service
