#include "graph_server/routes/draft_previews/renderer_bridge.h"

#include <array>
#include <cstdint>
#include <utility>

#include <boost/url/parse.hpp>

#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/text/web_url.h"

namespace vostrek::graph_server {

namespace {

constexpr std::size_t minimum_token_bytes = 32;

// Parsed as a browser would, so a host written in another form (0x7f.1)
// is judged by the address it reaches. A scheme other than http or https
// is still a URL, just not one the renderer may have.
enum class UrlVerdict { not_a_url, refused, accepted };

UrlVerdict judge_url(std::string_view url) {
  const auto parsed = text::parse_web_url(url);
  if (!parsed) {
    // The web parser reads http and https only; what it refused of those
    // is no URL at all.
    const auto other = boost::urls::parse_uri(url);
    if (!other) return UrlVerdict::not_a_url;
    const auto scheme = other->scheme_id();
    if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) return UrlVerdict::not_a_url;
    return UrlVerdict::refused;
  }
  if (parsed->scheme != "http") return UrlVerdict::refused;
  // Only the literal loopback addresses: a name such as localhost could
  // resolve elsewhere.
  const auto& host = parsed->host;
  const bool v4 = host.kind == text::WebHostKind::ipv4 && host.ipv4 == 0x7F000001;
  const bool v6 =
      host.kind == text::WebHostKind::ipv6 && host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return v4 || v6 ? UrlVerdict::accepted : UrlVerdict::refused;
}

}  // namespace

boost::asio::awaitable<http::Response> register_draft_preview_bridge(ServerState state, http::Request& request) {
  auto body = http::read_json_body<DraftPreviewBridgeRegistration>(request);
  if (!body) co_return body.error().response();
  if (auto checked = authorize(state, request); !checked) co_return checked.error().response();

  switch (judge_url(body->url)) {
    case UrlVerdict::not_a_url:
      co_return ApiError::invalid("draft-preview bridge URL is invalid").response();
    case UrlVerdict::refused:
      co_return ApiError::invalid("draft-preview bridge registration is invalid").response();
    case UrlVerdict::accepted:
      break;
  }
  if (body->token.size() < minimum_token_bytes) {
    co_return ApiError::invalid("draft-preview bridge registration is invalid").response();
  }

  // The text as registered, not the parser's rewriting of it.
  std::string url = std::move(body->url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  state.previews.drafts->register_bridge(RenderBridge{.url = std::move(url), .token = std::move(body->token)});
  co_return http::Response::json_text(200, R"({"registered":true})");
}

}  // namespace vostrek::graph_server
