#include "graph_server/visual_assets/service_url.h"

#include <array>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "support/text/web_url.h"

namespace vostrek::graph_server {

ServiceUrlCheck check_service_url(std::string_view url) {
  const auto parsed = text::parse_web_url(url);
  if (!parsed) {
    // The web parser reads http and https only; what it refused of those is
    // no URL at all, while any other scheme is a URL that is not acceptable.
    const auto other = boost::urls::parse_uri(url);
    if (!other) return ServiceUrlCheck::not_a_url;
    const auto scheme = other->scheme_id();
    if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) return ServiceUrlCheck::not_a_url;
    return ServiceUrlCheck::not_acceptable;
  }
  if (parsed->scheme != "http") return ServiceUrlCheck::not_acceptable;
  const auto& host = parsed->host;
  const bool v4 = host.kind == text::WebHostKind::ipv4 && host.ipv4 == 0x7F000001u;
  const bool v6 =
      host.kind == text::WebHostKind::ipv6 && host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return v4 || v6 ? ServiceUrlCheck::accepted : ServiceUrlCheck::not_acceptable;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace vostrek::graph_server
