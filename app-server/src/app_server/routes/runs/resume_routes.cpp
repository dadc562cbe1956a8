/*
 * Restarts or discards runs on the user's request. All three handlers go the same way:
 * restart_inputs turns the named path ids into numbers and checks the write session, the run layer
 * does the work through the handles made from the state, and restart_answer turns the result into
 * a response. The two overloads of restart_answer are picked by the result's type, a list of runs
 * or a single one.
 */
#include "app_server/routes/runs/resume_routes.h"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/api/run_handles.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/runs/control/discard.h"
#include "app_server/runs/control/resume.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes::run_control {

namespace {

namespace asio = boost::asio;
using product::Interaction;

// The ids the path names, each read before the session is checked, so an
// unreadable path is refused even without credentials; then the write
// session. The refusal of the first that fails.
std::expected<std::vector<std::int64_t>, http::Response> restart_inputs(const state::ApiState& state,
                                                                        const http::Request& request,
                                                                        std::initializer_list<std::string_view> names) {
  // Filled in the order of the names given, and the handlers rely on that: for {"thread_id",
  // "interaction_id"} position 0 is the thread and position 1 the interaction.
  std::vector<std::int64_t> ids;
  for (const auto name : names) {
    auto id = http::path_i64(request, name);
    if (!id) return std::unexpected(id.error().response());
    ids.push_back(*id);
  }
  // The caller serves only as a check here and is dropped; the run layer gets its handles from the
  // state instead.
  auto caller = api::write_caller(state, request);
  if (!caller) return std::unexpected(caller.error().response());
  return ids;
}

// 200 {"interactions": [...]}, the shape of the thread's interaction list,
// in start order.
http::Response restart_answer(app_server::runs::RunResult<std::vector<Interaction>> runs) {
  if (!runs) return api::ApiError::from(runs.error()).response();
  std::string body = "{\"interactions\":[";
  // Each run is moved out of the list as it is written, so the list is spent after the loop. No
  // runs at all still gives {"interactions":[]}.
  for (std::size_t i = 0; i < runs->size(); ++i) {
    if (i > 0) body += ',';
    body += product::write_json(product::InteractionResponse::from(std::move((*runs)[i])));
  }
  return http::Response::json_text(200, body + "]}");
}

// 200 with the one run.
http::Response restart_answer(app_server::runs::RunResult<Interaction> run) {
  if (!run) return api::ApiError::from(run.error()).response();
  return http::Response::json_text(200, product::write_json(product::InteractionResponse::from(std::move(*run))));
}

}  // namespace

// Answers with a list even though one interaction is named, the same shape as resume_all.
asio::awaitable<http::Response> resume_interaction(const state::ApiState& state, http::Request& request) {
  auto ids = restart_inputs(state, request, {"thread_id", "interaction_id"});
  // On failure the error already is the finished response, so it is moved out as the answer
  // without another mapping.
  if (!ids) co_return std::move(ids.error());
  auto resuming = app_server::runs::resume_interaction(api::run_start(state), ids->at(0), ids->at(1));
  co_return restart_answer(co_await std::move(resuming));
}

asio::awaitable<http::Response> resume_all(const state::ApiState& state, http::Request& request) {
  // This path names its thread "id" and has no interaction, so the result holds one element and
  // only position 0 exists.
  auto ids = restart_inputs(state, request, {"id"});
  if (!ids) co_return std::move(ids.error());
  auto resuming = app_server::runs::resume_all(api::run_start(state), ids->at(0));
  co_return restart_answer(co_await std::move(resuming));
}

// Unlike the resumes it answers with the bare interaction record, through the overload for a
// single run.
asio::awaitable<http::Response> discard_interaction(const state::ApiState& state, http::Request& request) {
  auto ids = restart_inputs(state, request, {"thread_id", "interaction_id"});
  if (!ids) co_return std::move(ids.error());
  auto discarding = app_server::runs::discard_interaction(api::run_start(state), ids->at(0), ids->at(1));
  co_return restart_answer(co_await std::move(discarding));
}

// The names in braces are those the handlers pass to restart_inputs, so a renamed placeholder has
// to change in both places.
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
