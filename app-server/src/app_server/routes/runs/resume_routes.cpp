#include "app_server/routes/runs/resume_routes.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/api/run_start.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/runs/control/discard.h"
#include "app_server/runs/control/resume.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes::run_control {

namespace {

// The interaction list of the thread reads, in start order.
http::Response resumed_runs_response(std::vector<product::Interaction> runs) {
  std::string body = "{\"interactions\":[";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) body += ',';
    body += product::write_json(product::InteractionResponse::from(std::move(runs[i])));
  }
  return http::Response::json_text(200, body + "]}");
}

}  // namespace

boost::asio::awaitable<http::Response> resume_interaction(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) co_return interaction_id.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto resuming = app_server::runs::resume_interaction(api::run_start(state), *thread_id, *interaction_id);
  auto resumed = co_await std::move(resuming);
  if (!resumed) co_return api::ApiError::from(resumed.error()).response();
  co_return resumed_runs_response(std::move(*resumed));
}

boost::asio::awaitable<http::Response> resume_all(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto resuming = app_server::runs::resume_all(api::run_start(state), *thread_id);
  auto resumed = co_await std::move(resuming);
  if (!resumed) co_return api::ApiError::from(resumed.error()).response();
  co_return resumed_runs_response(std::move(*resumed));
}

boost::asio::awaitable<http::Response> discard_interaction(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) co_return interaction_id.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto discarding = app_server::runs::discard_interaction(api::run_start(state), *thread_id, *interaction_id);
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return api::ApiError::from(discarded.error()).response();
  co_return http::Response::json_text(200,
                                      product::write_json(product::InteractionResponse::from(std::move(*discarded))));
}

void add_resume_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/resume",
                    .handler = resume_interaction});
  routes.push_back({.method = "POST", .path = "/api/threads/{id}/resume", .handler = resume_all});
  routes.push_back({.method = "POST",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/discard",
                    .handler = discard_interaction});
}

}  // namespace vostrek::app_server::routes::run_control
