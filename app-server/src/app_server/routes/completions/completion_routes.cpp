#include "app_server/routes/completions/completion_routes.h"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/api/completion_callbacks.h"
#include "app_server/api/run_handles.h"
#include "app_server/api/error.h"
#include "app_server/routes/completions/completion_records.h"
#include "app_server/runs/children/child_authorization.h"
#include "app_server/runs/children/child_launch.h"
#include "app_server/runs/children/child_result.h"
#include "app_server/runs/children/child_stop.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "support/http/extract.h"
#include "support/json/compact.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::completions {

namespace {

constexpr std::string_view bad_reason = "stop reason must be at most 200 non-control characters";

// The path's completion, the token's grant and the child, in that order
// after the inputs.
struct Checked {
  std::int64_t completion_id = 0;
  product::InvocationWithResult child;
};

boost::asio::awaitable<std::expected<Checked, api::ApiError>> check(const state::ApiState& state,
                                                                    const http::Request& request,
                                                                    std::int64_t completion_id) {
  auto grant = api::authorize_completion_broker(state, request);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  auto child = co_await api::authorize_child_completion(state, *grant, completion_id);
  if (!child) co_return std::unexpected(std::move(child.error()));
  if (!state.runtime_client)
    co_return std::unexpected(api::ApiError::invalid(runs::child_refusal::runtime_unavailable));
  co_return Checked{completion_id, std::move(*child)};
}

std::string lifecycle_text(graph::CompletionLifecycle lifecycle) {
  std::string out;
  json::append_string(out, graph::to_string(lifecycle));
  return out;
}

// 202 {"current"} while active, 200 with the root layer once succeeded,
// else 409 with the ended state.
http::Response result_answer(std::int64_t completion_id, const runs::ChildResult& result) {
  const std::string state_text = json::write_text(result.current);
  switch (result.current.lifecycle) {
    case graph::CompletionLifecycle::active:
      return http::Response::json_text(202, "{\"current\":" + state_text + "}");
    case graph::CompletionLifecycle::succeeded:
      return http::Response::json_text(200, result.root_layer ? json::write_value(result.root_layer->value()) : "null");
    case graph::CompletionLifecycle::stopped:
    case graph::CompletionLifecycle::failed:
      break;
  }
  std::string reason = "null";
  if (result.current.safe_reason) {
    reason.clear();
    json::append_string(reason, *result.current.safe_reason);
  }
  return http::Response::json_text(
      409, "{\"completionId\":" + std::to_string(completion_id) + ",\"current\":" + state_text +
               ",\"lifecycle\":" + lifecycle_text(result.current.lifecycle) + ",\"reason\":" + reason + "}");
}

}  // namespace

boost::asio::awaitable<http::Response> completion_current(const state::ApiState& state, http::Request& request) {
  auto completion_id = http::path_i64(request, "completion_id");
  if (!completion_id) co_return completion_id.error().response();
  auto checked = co_await check(state, request, *completion_id);
  if (!checked) co_return checked.error().response();
  auto reading = runtime::completion_current(*state.runtime_client, graph::NodeId::unchecked(*completion_id));
  auto current = co_await std::move(reading);
  if (!current) co_return api::ApiError::from(current.error()).response();
  co_return http::Response::json_text(200, json::write_text(*current));
}

boost::asio::awaitable<http::Response> completion_result(const state::ApiState& state, http::Request& request) {
  auto completion_id = http::path_i64(request, "completion_id");
  if (!completion_id) co_return completion_id.error().response();
  auto query = http::read_query<CompletionResultQuery>(request);
  if (!query) co_return query.error().response();
  auto checked = co_await check(state, request, *completion_id);
  if (!checked) co_return checked.error().response();
  auto result = co_await runs::read_child_result(api::child_road(state), *completion_id, query->after_revision);
  if (!result) co_return api::ApiError::from(result.error()).response();
  co_return result_answer(*completion_id, *result);
}

boost::asio::awaitable<http::Response> stop_completion(const state::ApiState& state, http::Request& request) {
  auto completion_id = http::path_i64(request, "completion_id");
  if (!completion_id) co_return completion_id.error().response();
  std::string reason;
  if (auto content_type = request.header("content-type")) {
    if (!http::is_json_content_type(*content_type)) co_return http::unsupported_media_type().response();
    auto body = http::read_json_body<StopCompletionRequest>(request);
    if (!body) co_return body.error().response();
    reason = body->reason.value_or("");
  }
  auto checked = co_await check(state, request, *completion_id);
  if (!checked) co_return checked.error().response();
  if (!runs::valid_stop_reason(reason)) co_return api::ApiError::invalid(bad_reason).response();
  const runs::ChildRoad road = api::child_road(state);
  auto stopped = co_await runs::stop_child_completion(road.road, checked->child, *completion_id);
  if (!stopped) co_return api::ApiError::from(stopped.error()).response();
  std::string body = "{\"cancelled\":" + std::string(stopped->cancelled ? "true" : "false") +
                     ",\"completionId\":" + std::to_string(*completion_id) +
                     ",\"lifecycle\":" + lifecycle_text(stopped->lifecycle) + ",\"reason\":";
  json::append_string(body, reason);
  body += ",\"revision\":" + std::to_string(stopped->revision) + "}";
  co_return http::Response::json_text(200, std::move(body));
}

boost::asio::awaitable<http::Response> complete_prepared_child(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<CompletePreparedChildRequest>(request);
  if (!body) co_return body.error().response();
  if (body->interaction_node < 1) {
    co_return api::ApiError::invalid("interactionNode must be a positive integer").response();
  }
  auto grant = api::authorize_completion_broker(state, request);
  if (!grant) co_return grant.error().response();
  if (!state.product) co_return api::ApiError::internal("product database is not open").response();
  auto launched = co_await runs::launch_prepared_child_task(api::child_road(state), *grant, body->interaction_node);
  if (!launched) co_return api::ApiError::from(launched.error()).response();
  co_return http::Response::json_text(launched->status,
                                      "{\"completionId\":" + std::to_string(launched->completion_id) + "}");
}

void add_completion_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST", .path = "/api/completions", .handler = complete_prepared_child});
  routes.push_back(
      {.method = "GET", .path = "/api/completions/{completion_id}/current", .handler = completion_current});
  routes.push_back({.method = "GET", .path = "/api/completions/{completion_id}/result", .handler = completion_result});
  routes.push_back({.method = "POST", .path = "/api/completions/{completion_id}/stop", .handler = stop_completion});
}

}  // namespace vostrek::app_server::routes::completions
