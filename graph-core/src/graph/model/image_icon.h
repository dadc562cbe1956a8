#pragma once
// The typed reference to an image asset that an icon text may hold. Reading
// checks only the shape (exact member names, kind and assetId as strings);
// the allowed values are canonical_icon's business.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct ImageIcon {
  std::string kind;
  std::string asset_id;
  std::optional<std::string> fit;
  std::optional<std::string> framing;
  std::optional<std::string> digest_sha256;
  std::optional<std::string> media_type;

  friend bool operator==(const ImageIcon&, const ImageIcon&) = default;
};

// The ImageIcon that `icon` holds as JSON text (white space around allowed),
// or the JSON reader's error: the text is then a symbol name.
[[nodiscard]] std::expected<ImageIcon, json::ReadError> image_icon(std::string_view icon);

// The canonical compact text: members in declaration order, absent optional
// members left out.
std::string image_icon_text(const ImageIcon& icon);

}  // namespace vostrek::graph

template <>
struct vostrek::json::Shape<vostrek::graph::ImageIcon> {
  using ImageIcon = vostrek::graph::ImageIcon;
  static constexpr std::string_view name = "ImageIcon";
  static constexpr auto members = json::members(
      json::required("kind", &ImageIcon::kind), json::required("assetId", &ImageIcon::asset_id),
      json::optional("fit", &ImageIcon::fit, json::omit), json::optional("framing", &ImageIcon::framing, json::omit),
      json::optional("digestSha256", &ImageIcon::digest_sha256, json::omit),
      json::optional("mediaType", &ImageIcon::media_type, json::omit));
  static constexpr auto unknown = json::Unknown::refuse;
  // Only an object is an image reference; an array must stay a symbol name.
  static constexpr bool positional = false;
};
