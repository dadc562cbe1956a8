#include "app_server/conversation_export/builder/visual_asset_collection.h"

#include <algorithm>
#include <utility>

namespace vostrek::app_server::conversation_export_service {

ExportStateResult<void> merge_visual_contents(std::vector<conversation_export::ExportVisualAssetContent>& target,
                                              std::vector<conversation_export::ExportVisualAssetContent> more) {
  for (auto& content : more) {
    const auto held = std::find_if(target.begin(), target.end(), [&](const auto& existing) {
      return existing.digest_sha256 == content.digest_sha256;
    });
    if (held == target.end()) {
      target.push_back(std::move(content));
    } else if (!(*held == content)) {
      return std::unexpected(InvalidExportState{"visual asset content " + content.digest_sha256 + " conflicts"});
    }
  }
  std::sort(target.begin(), target.end(),
            [](const auto& left, const auto& right) { return left.digest_sha256 < right.digest_sha256; });
  return {};
}

}  // namespace vostrek::app_server::conversation_export_service
