#pragma once
// A reference from something that shows an image to one content record of
// the same file: asset id, digest, media type and length of the bytes, and
// where the image came from. Five required members, written in this order;
// other keys are skipped on reading and not kept; null is a wrong type.
// Other records digest the written text, so member order and form are fixed.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

struct ExportVisualAssetProvenance {
  std::string source;  // "user" or "system"
  std::string file_name;

  friend bool operator==(const ExportVisualAssetProvenance&, const ExportVisualAssetProvenance&) = default;
};

struct ExportVisualAssetAssociation {
  std::string asset_id;
  std::string digest_sha256;
  std::string media_type;
  std::uint64_t byte_length = 0;
  ExportVisualAssetProvenance provenance;

  friend bool operator==(const ExportVisualAssetAssociation&, const ExportVisualAssetAssociation&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportVisualAssetProvenance> {
  using T = app_server::conversation_export::ExportVisualAssetProvenance;
  static constexpr std::string_view name = "ExportVisualAssetProvenance";
  static constexpr auto members =
      json::members(json::required("source", &T::source), json::required("fileName", &T::file_name));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportVisualAssetAssociation> {
  using T = app_server::conversation_export::ExportVisualAssetAssociation;
  static constexpr std::string_view name = "ExportVisualAssetAssociation";
  static constexpr auto members =
      json::members(json::required("assetId", &T::asset_id), json::required("digestSha256", &T::digest_sha256),
                    json::required("mediaType", &T::media_type), json::required("byteLength", &T::byte_length),
                    json::required("provenance", &T::provenance));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
