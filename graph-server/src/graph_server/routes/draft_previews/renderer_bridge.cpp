/*
 * Registers the draft-preview renderer for later use by the shared draft store. The body is parsed
 * and the caller checked before the URL and then the token are judged; the bridge is stored only
 * when all of these pass, so a refused request leaves the earlier registration in place.
 */
#include "graph_server/routes/draft_previews/renderer_bridge.h"

#include <utility>

#include "graph_server/api/caller.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "graph_server/visual_assets/service_url.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> register_draft_preview_bridge(ServerState state, http::Request& request) {
  auto body = http::read_json_body<DraftPreviewBridgeRegistration>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // Text that is no URL gets its own message; a URL of an unacceptable kind shares its message
  // with a short token.
  switch (check_service_url(body->url)) {
    case ServiceUrlCheck::not_a_url:
      co_return ApiError::invalid("draft-preview bridge URL is invalid").response();
    case ServiceUrlCheck::not_acceptable:
      co_return ApiError::invalid("draft-preview bridge registration is invalid").response();
    case ServiceUrlCheck::accepted:
      break;
  }
  // A token exactly as long as the limit passes.
  if (body->token.size() < shortest_service_token) {
    co_return ApiError::invalid("draft-preview bridge registration is invalid").response();
  }

  // The text as registered, not the parser's rewriting of it.
  state.previews.drafts->register_bridge(
      RenderBridge{.url = without_trailing_slashes(std::move(body->url)), .token = std::move(body->token)});
  co_return http::Response::json_text(200, R"({"registered":true})");
}

}  // namespace vostrek::graph_server
