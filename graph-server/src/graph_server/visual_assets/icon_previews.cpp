/*
 * Builds preview objects and lays several of them out as one numbered SVG grid. A symbol's SVG
 * comes from the bundled catalog, while the sheet accepts previews made elsewhere and so checks
 * each one before its fields enter the markup. The finished sheet is wrapped as a preview of the
 * same shape. No state is kept, and the first bad preview ends the call with an error instead of a
 * partial sheet.
 */
#include "graph_server/visual_assets/icon_previews.h"

#include <string>

#include <fmt/format.h>

#include "graph/model/icon.h"
#include "graph/model/icon_catalog/catalog.h"
#include "support/text/base64.h"

namespace vostrek::graph_server {

namespace {

constexpr std::string_view svg_media_type = "image/svg+xml";

nlohmann::json preview(std::string_view name, std::string_view media_type, std::string_view content) {
  return nlohmann::json::object(
      {{"name", name}, {"mediaType", media_type}, {"contentBase64", text::base64_encode(content)}});
}

bool sheet_media_type(std::string_view media_type) {
  return media_type == svg_media_type || media_type == "image/jpeg" || media_type == "image/png";
}

}  // namespace

std::expected<nlohmann::json, ApiError> symbol_preview(std::string_view name) {
  const auto canonical = graph::resolve_icon_name(name);
  if (!canonical) return std::unexpected(ApiError::invalid("Unsupported symbol icon"));
  // A name that resolves may still have no catalog entry, so the pointer is tested before its svg
  // is read.
  const auto* symbol = graph::bundled_symbol_catalog().find(*canonical);
  if (symbol == nullptr) return std::unexpected(ApiError::invalid("Symbol preview unavailable"));
  return preview(fmt::format("{}.svg", *canonical), svg_media_type, symbol->svg);
}

std::expected<nlohmann::json, ApiError> contact_sheet(const std::vector<nlohmann::json>& previews) {
  constexpr std::size_t cell_width = 128;
  constexpr std::size_t cell_height = 144;
  const std::size_t count = previews.size();
  const std::size_t columns = std::min<std::size_t>(count, 4);
  // Rounds up: 5 previews in 4 columns give (5 + 3) / 4 = 2 rows and a sheet of 512 by 288. With
  // no previews columns is 0, and the test avoids dividing by it.
  const std::size_t rows = columns == 0 ? 0 : (count + columns - 1) / columns;
  const std::size_t width = cell_width * columns;
  const std::size_t height = cell_height * rows;

  std::string svg =
      fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">)"
                  R"(<rect width="100%" height="100%" fill="white"/>)",
                  width, height);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& item = previews[i];
    const auto media_type = item.is_object() ? item.find("mediaType") : item.end();
    const auto content = item.is_object() ? item.find("contentBase64") : item.end();
    // The order of these tests matters: each iterator is compared with end() before it is
    // dereferenced, and is_string() comes before get_ref, which throws on another type.
    if (!item.is_object() || media_type == item.end() || !media_type->is_string() ||
        !sheet_media_type(media_type->get_ref<const std::string&>()) || content == item.end() ||
        !content->is_string()) {
      return std::unexpected(ApiError::visual_assets_unavailable());
    }
    // The content lands inside an attribute: only canonical Base64 can
    // carry no markup.
    const auto& base64 = content->get_ref<const std::string&>();
    if (!text::base64_decode(base64)) return std::unexpected(ApiError::visual_assets_unavailable());

    // Cells fill row by row: i = 4 of 5 previews gives column 0, row 1, so its image starts at
    // 8,152 and its number 5 is centred on x 64 with its baseline at y 280.
    const std::size_t column = i % columns;
    const std::size_t row = i / columns;
    // The media type needs no escaping, as it equals one of the three accepted literals.
    fmt::format_to(std::back_inserter(svg),
                   R"(<image x="{}" y="{}" width="112" height="112" preserveAspectRatio="xMidYMid meet" )"
                   R"(href="data:{};base64,{}"/>)"
                   R"(<text x="{}" y="{}" text-anchor="middle" font-family="sans-serif" font-size="12" )"
                   R"(fill="black">{}</text>)",
                   cell_width * column + 8, cell_height * row + 8, media_type->get_ref<const std::string&>(), base64,
                   cell_width * column + 64, cell_height * row + 136, i + 1);
  }
  svg += "</svg>";
  return preview("icon-contact-sheet.svg", svg_media_type, svg);
}

}  // namespace vostrek::graph_server
