/*
 * Searches a JSON value depth first for an SVG media type, and adds the protective headers to a
 * response according to a flag that the caller passes.
 */
#include "graph_server/visual_assets/image_bytes.h"

#include <nlohmann/json.hpp>

namespace vostrek::graph_server {

bool carries_svg(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (carries_svg(element)) return true;
    }
    return false;
  }
  // Scalars end the recursion; the SVG type as a bare string, outside a "mediaType" member, does
  // not count.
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
