#include "graph_server/visual_assets/image_bytes.h"

#include <nlohmann/json.hpp>

namespace vostrek::graph_server {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view signature, std::size_t at = 0) noexcept {
  return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

}  // namespace

bool image_bytes_match(std::string_view media_type, std::string_view bytes) noexcept {
  using namespace std::string_view_literals;
  if (media_type == "image/png") return starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv);
  if (media_type == "image/jpeg") return starts_with_bytes(bytes, "\xff\xd8\xff"sv);
  if (media_type == "image/gif") {
    return starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv);
  }
  if (media_type == "image/webp") return starts_with_bytes(bytes, "RIFF"sv) && starts_with_bytes(bytes, "WEBP"sv, 8);
  return true;
}

bool carries_svg(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (carries_svg(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [name, member] : value.items()) {
    if (name == "mediaType" && member.is_string() && member.get_ref<const std::string&>() == svg_image_type) {
      return true;
    }
    if (carries_svg(member)) return true;
  }
  return false;
}

http::Response with_image_headers(http::Response response, bool svg) {
  response.with_header("X-Content-Type-Options", "nosniff");
  if (svg) response.with_header("Content-Security-Policy", "default-src 'none'");
  return response;
}

}  // namespace vostrek::graph_server
