#pragma once
// Image bytes that cross the server: a declared media type is believed only
// when the bytes begin as that format does, and every answer that carries
// image bytes tells the client not to guess another type, and not to run
// anything an SVG may hold.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/http/response.h"

namespace vostrek::graph_server {

inline constexpr std::string_view svg_image_type = "image/svg+xml";

// Whether a "mediaType" member anywhere in the value names SVG.
bool carries_svg(const nlohmann::json& value);

// "X-Content-Type-Options: nosniff", and for SVG content
// "Content-Security-Policy: default-src 'none'".
http::Response with_image_headers(http::Response response, bool svg);

}  // namespace vostrek::graph_server
