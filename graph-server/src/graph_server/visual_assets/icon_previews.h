#pragma once
// Previews of inspected icons and the contact sheet that shows them side by
// side. A preview is a free JSON object {"contentBase64","mediaType","name"};
// those of images come from the visual-assets service as it sent them.
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph_server/api/api_error.h"

namespace vostrek::graph_server {

// The preview of a symbol name as an agent wrote it (normalised and
// resolved first): 422 "Unsupported symbol icon" for a name the catalog
// does not know, "Symbol preview unavailable" when it has no SVG for it.
[[nodiscard]] std::expected<nlohmann::json, ApiError> symbol_preview(std::string_view name);

// "icon-contact-sheet.svg": the previews in a grid of at most four columns,
// 128 by 144 pixels a cell, each numbered from 1. Every preview must have
// an accepted media type and a content that is canonical Base64, since the
// content goes into the sheet's markup; otherwise 503
// "visual_assets_unavailable". For 1 to 8 previews.
[[nodiscard]] std::expected<nlohmann::json, ApiError> contact_sheet(const std::vector<nlohmann::json>& previews);

}  // namespace vostrek::graph_server
