/*
 * Answers both picture collections with a default-constructed result and uses none of its
 * arguments. The two functions are still coroutines with fallible results, so the export drivers
 * await them and check for errors as they do for other graph reads.
 */
#include "app_server/product/conversations/visual_asset_reads.h"

#include <boost/asio/awaitable.hpp>

namespace vostrek::app_server::conversation_export_service {

// No picture is read yet: an export carries none.
async::Awaitable<ExportBuildResult<VisualAssets>> collect_visual_assets_with_context_icons(
    std::span<const graph::AcceptedGraphClosure* const>, std::span<const graph::GraphNode>,
    const runtime::RuntimeClient&, const ProjectPathRedactor&, bool) {
  co_return VisualAssets{};
}

async::Awaitable<ExportBuildResult<BoundInputAssets>> collect_bound_input_assets(
    std::span<const graph::GraphAction>, std::span<const graph::AcceptedGraphClosure* const>,
    const runtime::RuntimeClient&, const ProjectPathRedactor&) {
  co_return BoundInputAssets{};
}

}  // namespace vostrek::app_server::conversation_export_service
