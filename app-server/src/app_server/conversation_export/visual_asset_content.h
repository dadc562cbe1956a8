#pragma once
// The bytes of one image of an exported conversation, identified by their
// SHA-256 digest. The conversation import stores each content record's JSON
// text on its own and reads it back, so the form is a stored form too.
//
// Four required members, written in this order; other keys are skipped on
// reading and not kept. The reader checks types only (a null is a wrong
// type): the digest's form, the media type, the base64 and the length are
// the export validator's to check.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

struct ExportVisualAssetContent {
  std::string digest_sha256;  // lowercase hexadecimal, 64 characters
  std::string media_type;     // "image/jpeg", "image/png" or "image/svg+xml"
  std::uint64_t byte_length = 0;
  std::string content_base64;  // canonical standard base64 with padding

  friend bool operator==(const ExportVisualAssetContent&, const ExportVisualAssetContent&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportVisualAssetContent> {
  using T = app_server::conversation_export::ExportVisualAssetContent;
  static constexpr std::string_view name = "ExportVisualAssetContent";
  static constexpr bool positional = false;
  static constexpr auto members =
      json::members(json::required("digestSha256", &T::digest_sha256), json::required("mediaType", &T::media_type),
                    json::required("byteLength", &T::byte_length), json::required("contentBase64", &T::content_base64));
};

}  // namespace vostrek::json
