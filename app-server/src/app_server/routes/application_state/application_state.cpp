#include "app_server/routes/application_state/application_state.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/routes/capabilities/capabilities.h"
#include "app_server/api/run_handles.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::routes {

namespace {

template <class V>
std::optional<std::string> state_query_member(std::string_view name, std::string_view text, std::optional<V>& out) {
  if (out) return http::detail::query_duplicate_field(name);
  return http::detail::parse_query_value(text, out).transform(
      [name](const std::string& reason) { return http::detail::query_value_failure(name, reason); });
}

}  // namespace

std::expected<product::ApplicationStateQuery, http::Refusal> read_state_query(const http::Request& request) {
  auto pairs = http::query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  product::ApplicationStateQuery query;
  for (const auto& [name, value] : *pairs) {
    std::optional<std::string> failure;
    if (name == "threadId") {
      failure = state_query_member(name, value, query.thread_id);
    } else if (name == "currentProjectionAfter") {
      failure = state_query_member(name, value, query.current_projection_after);
    } else if (name == "currentProjectionCompletionId") {
      failure = state_query_member(name, value, query.current_projection_completion_id);
    } else if (name == "currentProjectionInteractionId") {
      failure = state_query_member(name, value, query.current_projection_interaction_id);
    }
    if (failure) return std::unexpected(http::invalid_query(*failure));
  }
  return query;
}

async::Awaitable<http::Response> application_state(const state::ApiState& state, http::Request& request) {
  auto query = read_state_query(request);
  if (!query) co_return query.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (query->thread_id && *query->thread_id <= 0) {
    co_return api::ApiError::invalid("thread id must be a positive integer").response();
  }
  const bool annotations = annotation_capability(state, request);
  auto composing =
      product::compose_application_state(caller->product, caller->runtime, *query, annotations,
                                         api::child_provider_checks(state), api::quarantine_settlement(state));
  auto composed = co_await std::move(composing);
  if (!composed) co_return api::ApiError::from(composed.error()).response();
  co_return http::Response::json_text(200, product::write_json(*composed));
}

void add_application_state_route(std::vector<api::RouteEntry>& routes) {
  routes.push_back({"GET", "/api/state", application_state});
}

}  // namespace vostrek::app_server::routes
