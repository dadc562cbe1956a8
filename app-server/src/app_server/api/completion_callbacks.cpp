/*
 * Guards the completion callbacks in two stages. The bearer token is first resolved to a grant,
 * and that grant is then used to check that a named completion belongs under it. The second stage
 * relies on the first, so a route must resolve the grant before it asks about a child.
 */
#include "app_server/api/completion_callbacks.h"

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "app_server/api/run_handles.h"
#include "app_server/runs/children/child_authorization.h"
#include "app_server/state/api_state.h"
#include "support/async/co_try.h"
#include "support/http/request.h"

namespace vostrek::app_server::api {

namespace {

constexpr std::string_view bearer_prefix = "Bearer ";

// Tab is accepted as well as the printable characters.
bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::expected<runs::CompletionBrokerGrant, ApiError> authorize_completion_broker(const state::ApiState& state,
                                                                                 const http::Request& request) {
  const auto value = request.header("authorization");
  // A server without a broker answers 401 like a bad token, so the caller cannot tell the two
  // apart.
  if (!value || !visible_ascii(*value) || !value->starts_with(bearer_prefix) || !state.completion_broker) {
    return std::unexpected(ApiError::unauthorized());
  }
  // The rest exactly as sent: a token with a space before it is another
  // token, which no registry holds.
  auto grant = state.completion_broker->resolve(value->substr(bearer_prefix.size()));
  if (!grant) return std::unexpected(ApiError::unauthorized());
  return *grant;
}

boost::asio::awaitable<std::expected<product::InvocationWithResult, ApiError>> authorize_child_completion(
    const state::ApiState& state, const runs::CompletionBrokerGrant& grant, std::int64_t completion_id) {
  if (!state.product) co_return std::unexpected(ApiError::internal("product database is not open"));
  // Kept as a local so that it lives in the coroutine frame while the authorization below is
  // awaited.
  const runs::RunRoad road = run_road(state);
  VOSTREK_CO_TRY(authorized, runs::authorize_child_completion(road, grant, completion_id), ApiError::from);
  co_return std::move(*authorized);
}

}  // namespace vostrek::app_server::api
