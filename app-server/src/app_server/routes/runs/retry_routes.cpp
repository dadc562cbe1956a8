/*
 * Retries one interaction in place. The handler reads both path ids and the body, then checks the
 * write session, and passes everything to the run layer, whose updated interaction becomes the
 * answer.
 */
#include "app_server/routes/runs/retry_routes.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/api/run_handles.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/runs/retry_records.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::run_control {

boost::asio::awaitable<http::Response> retry_interaction(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) co_return interaction_id.error().response();
  // Read before the session, so a faulty body is reported first. The ids get no range check in
  // this handler, only the parse as integers.
  auto body = http::read_json_body<app_server::runs::RetryInteractionRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The body is moved into the call, so it must not be read afterwards.
  auto retrying =
      app_server::runs::retry_interaction(api::run_start(state), *thread_id, *interaction_id, std::move(*body));
  auto retried = co_await std::move(retrying);
  if (!retried) co_return api::ApiError::from(retried.error()).response();
  co_return http::Response::json_text(200,
                                      product::write_json(product::InteractionResponse::from(std::move(*retried))));
}

// Both placeholder names must match the strings the handler reads from the path.
void add_retry_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/retry",
                    .handler = retry_interaction});
}

}  // namespace vostrek::app_server::routes::run_control
