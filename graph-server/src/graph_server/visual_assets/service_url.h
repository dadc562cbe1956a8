#pragma once
// The URL and token under which the desktop host registers an outside
// service of this machine (the visual-assets service, the draft-preview
// renderer): plain http on a literal loopback address, and a token that
// cannot be guessed.
#include <cstddef>
#include <string>
#include <string_view>

namespace vostrek::graph_server {

// The token the graph server sends must not be guessable.
inline constexpr std::size_t shortest_service_token = 32;

enum class ServiceUrlCheck {
  accepted,
  not_a_url,       // not an absolute URL
  not_acceptable,  // a URL, but not http on the loopback address
};

// Read as a browser reads it, so a host written in another form (127.1,
// 0x7f.0.0.1, [0::1]) is judged by the address it reaches; a name such as
// localhost is refused, as it could resolve elsewhere.
ServiceUrlCheck check_service_url(std::string_view url);

// The URL as registered, less every trailing "/".
std::string without_trailing_slashes(std::string url);

}  // namespace vostrek::graph_server
