/*
 * Drives the picture collector, which does the checks and bookkeeping while the code here does the
 * reads it asks for. For each node it visits, the pins are taken in turn: metadata first, content
 * only if the collector wants it, then the association is added. Bound inputs run through the same
 * loop one action at a time, and their results are merged into one set.
 */
#include "app_server/product/export_build/visual_asset_collection.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::conversation_export_service {

// The collector stops at its own limit while the error's text prints the transport limit; the two
// must be equal for that text to be true.
static_assert(share_estimate_limit == share_transport_limit);

namespace {

ConversationExportBuildError asset_build_error(AssetCollectionError error) {
  if (auto* exceeded = std::get_if<ShareEstimateExceeded>(&error)) {
    return ConversationExportBuildError::share_snapshot_too_large(exceeded->bytes);
  }
  // std::get throws on any other alternative, so a third kind of collection error needs a branch
  // above.
  return ConversationExportBuildError(std::get<InvalidExportState>(std::move(error)));
}

}  // namespace

async::Awaitable<ExportBuildResult<VisualAssets>> collect_visual_assets_with_context_icons(
    const runtime::RuntimeClient& runtime, std::span<const graph::AcceptedGraphClosure* const> closures,
    std::span<const graph::GraphNode> context_image_nodes, const ProjectPathRedactor& redactor, bool pins_required) {
  auto collector = VisualAssetCollector::start(closures, context_image_nodes, redactor, pins_required);
  if (!collector) co_return std::unexpected(ConversationExportBuildError(std::move(collector.error())));

  for (;;) {
    auto visiting = collector->next_node();
    if (!visiting) co_return std::unexpected(ConversationExportBuildError(std::move(visiting.error())));
    // An empty visit means that no node is left.
    if (!*visiting) break;
    const graph::NodeId node = collector->node();
    // One read after another: a metadata read per pin, then the content
    // of a digest not yet held.
    for (std::size_t pin = 0; pin < collector->pin_count(); ++pin) {
      auto read = collector->pin_read(pin);
      if (!read) co_return std::unexpected(ConversationExportBuildError(std::move(read.error())));
      auto metadata_read = runtime::read_detail_asset(runtime, node, read->asset_id, true, read->expected_revision);
      auto metadata = co_await std::move(metadata_read);
      if (!metadata) {
        // Only a 404 may be passed over. Other failures go up as runtime errors with their body
        // intact, since the retry looks for its code there.
        if (metadata.error().remote_status() != 404) {
          co_return std::unexpected(ConversationExportBuildError::from(std::move(metadata.error())));
        }
        auto skipped = collector->metadata_unavailable();
        if (!skipped) co_return std::unexpected(ConversationExportBuildError(std::move(skipped.error())));
        // Once the collector accepts the gap, the node's remaining pins are left unread, but
        // finish_node below still runs for it. If it refuses, its error ends the collection.
        break;
      }
      auto association = collector->accept_metadata(pin, json::SharedValue(std::move(*metadata)));
      if (!association) co_return std::unexpected(ConversationExportBuildError(std::move(association.error())));
      auto needed = collector->needs_content(*association);
      // This step can report the share estimate as exceeded, which ends the build before the
      // picture's content is fetched.
      if (!needed) co_return std::unexpected(asset_build_error(std::move(needed.error())));
      if (*needed) {
        // Uses the same asset and expected revision as the metadata read. A 404 is not passed over
        // here: with the metadata already accepted, it fails the build.
        VOSTREK_CO_TRY(content,
                       runtime::read_detail_asset(runtime, node, read->asset_id, false, read->expected_revision),
                       ConversationExportBuildError::from);
        auto accepted = collector->accept_content(*association, json::SharedValue(std::move(*content)));
        if (!accepted) co_return std::unexpected(ConversationExportBuildError(std::move(accepted.error())));
      }
      // Runs whether or not content was read, so a picture whose content is already held still
      // gets its association for this pin.
      auto added = collector->add(std::move(*association));
      if (!added) co_return std::unexpected(ConversationExportBuildError(std::move(added.error())));
    }
    collector->finish_node();
  }
  co_return std::move(*collector).finish();
}

async::Awaitable<ExportBuildResult<BoundInputAssets>> collect_bound_input_assets(
    const runtime::RuntimeClient& runtime, std::span<const graph::GraphAction> actions,
    std::span<const graph::AcceptedGraphClosure* const> closures, const ProjectPathRedactor& redactor) {
  BoundInputAssets assets;
  for (const auto& action : actions) {
    auto single = bound_input_closure(action, closures);
    if (!single) co_return std::unexpected(ConversationExportBuildError(std::move(single.error())));
    // No closure for this action means there is nothing to collect, and the loop goes on to the
    // next one.
    if (!*single) continue;
    // Measured and pinned on its own: the source node's revision must be
    // there, and a missing picture is never passed over.
    const graph::AcceptedGraphClosure* alone[] = {&**single};
    // The closure pointed to belongs to this iteration's result, which outlives the awaited
    // collection. No context image nodes are passed.
    VOSTREK_CO_TRY(collected, collect_visual_assets_with_context_icons(runtime, alone, {}, redactor, true));
    // Must come before the merge below, which moves the contents out of the collected assets.
    auto association = bound_input_association(action, *collected);
    if (!association) co_return std::unexpected(ConversationExportBuildError(std::move(association.error())));
    // Keyed by action id: if an id came twice, the later association would replace the earlier
    // one.
    assets.icon_assets.insert_or_assign(action.id, std::move(*association));
    auto merged = merge_visual_contents(assets.contents, std::move(collected->contents));
    if (!merged) co_return std::unexpected(ConversationExportBuildError(std::move(merged.error())));
  }
  co_return assets;
}

}  // namespace vostrek::app_server::conversation_export_service
