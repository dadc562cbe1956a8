#pragma once
// The pictures an export carries: per node the associations that tie its
// asset ids to content digests, and each distinct content once, in digest
// order. The reads behind them are product/conversations/visual_asset_reads.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "app_server/conversation_export/visual_asset_content.h"

namespace vostrek::app_server::conversation_export_service {

class ProjectPathRedactor;

// By graph node id.
using AssociationsByNode =
    std::unordered_map<std::int64_t, std::vector<conversation_export::ExportVisualAssetAssociation>>;
// By graph action id.
using BoundInputIconAssets = std::unordered_map<std::int64_t, conversation_export::ExportVisualAssetAssociation>;

struct VisualAssets {
  AssociationsByNode by_node;
  std::vector<conversation_export::ExportVisualAssetContent> contents;  // ascending digest
};

struct BoundInputAssets {
  BoundInputIconAssets icon_assets;
  std::vector<conversation_export::ExportVisualAssetContent> contents;
};

// Adds the contents not yet held; one digest with other bytes, media type
// or length is refused.
ExportStateResult<void> merge_visual_contents(std::vector<conversation_export::ExportVisualAssetContent>& target,
                                              std::vector<conversation_export::ExportVisualAssetContent> more);

}  // namespace vostrek::app_server::conversation_export_service
