#include "app_server/api/completion_callbacks.h"

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "app_server/api/run_start.h"
#include "app_server/runs/children/child_authorization.h"
#include "app_server/state/api_state.h"
#include "support/http/request.h"

namespace vostrek::app_server::api {

namespace {

constexpr std::string_view bearer_prefix = "Bearer ";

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
  const runs::ChildRoad road = child_road(state);
  auto authorized = co_await runs::authorize_child_completion(road.road, grant, completion_id);
  if (!authorized) co_return std::unexpected(ApiError::from(authorized.error()));
  co_return std::move(*authorized);
}

runs::ChildRoad child_road(const state::ApiState& state) {
  runs::ChildWaits waits;
  waits.approval_drain = state.child_approval_drain;
  return runs::ChildRoad{
      .road = runs::RunRoad{.product = state.product,
                            .runtime = state.runtime_client,
                            .permission_catalog = &state.permission_catalog,
                            .allow_harness_override = state.allow_harness_override,
                            .workspaces_dir = state.workspaces_dir},
      .execution = state.execution,
      .observations = state.completion_observations,
      .running = state.running_child_providers,
      .waits = waits,
      .answer = &run_error_answer,
  };
}

}  // namespace vostrek::app_server::api
