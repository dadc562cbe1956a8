/*
 * Stops one interaction and answers with its record as the stop left it. The checks run in a fixed
 * order: path ids as integers, write session, whether the caller's runtime can stop runs at all,
 * and only then the range of the ids. The run layer is called once all of them have passed.
 */
#include "app_server/routes/runs/stop_routes.h"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/api/run_handles.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/runs/control/interaction_stop.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes::run_control {

namespace {

// Returns the first refusal, or empty when both ids are at least 1; with -1 and 0 the answer is
// about the thread id.
std::optional<api::ApiError> stop_ids(std::int64_t thread_id, std::int64_t interaction_id) {
  if (thread_id < 1) return api::ApiError::invalid("thread id must be a positive integer");
  if (interaction_id < 1) return api::ApiError::invalid("interaction id must be a positive integer");
  return std::nullopt;
}

boost::asio::awaitable<http::Response> stop_interaction(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) co_return interaction_id.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The same question as the capabilities' "stopRuns", before any id.
  if (!runtime::stop_runs_available(caller->runtime)) {
    co_return api::ApiError::invalid("Stop is unavailable in the diagnostic compatibility runtime").response();
  }
  // Comes after the runtime check, so an id of 0 in a runtime without Stop is answered with the
  // missing Stop, not with the id.
  if (auto refused = stop_ids(*thread_id, *interaction_id)) co_return refused->response();
  // The interaction id is wrapped in its own type while the thread id goes as a plain integer,
  // which keeps the two from being swapped unnoticed.
  auto stopping = app_server::runs::control::stop_interaction(api::run_start(state), *thread_id,
                                                              product::InteractionId{*interaction_id});
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return api::ApiError::from(stopped.error()).response();
  co_return http::Response::json_text(200,
                                      product::write_json(product::InteractionResponse::from(std::move(*stopped))));
}

}  // namespace

// The handler is local to this file, so this registration is the only way to reach it.
void add_stop_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/stop",
                    .handler = stop_interaction});
}

}  // namespace vostrek::app_server::routes::run_control
