/*
 * Creates a thread in two stages, then starts its first message. `resolve_thread_creation` turns
 * the body and the server's settings into a resolved request or a refusal,
 * `create_requested_thread` carries that out, and `runs::start_interaction` runs the message if
 * there is one to start. The start has to follow the creation because it works on the created
 * thread.
 */
#include "app_server/routes/threads/thread_creation_route.h"

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/run_handles.h"
#include "app_server/product/threads/thread_creation_request.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/threads/thread_route_records.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_error.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes::threads {

namespace {

product::ThreadCreationSettings creation_settings(const state::ApiState& state) {
  // The runtime is a borrowed pointer, null when the state holds no client; the state keeps
  // ownership.
  return {.runtime = state.runtime_client.get(),
          .permission_catalog = state.permission_catalog,
          .default_harness_configuration = state.default_harness_configuration,
          .allow_harness_override = state.allow_harness_override,
          .eval_mode = state.eval_mode};
}

// Whichever error the refusal holds is converted by the matching `ApiError::from` overload, so a
// new alternative needs one too.
http::Response refusal(const product::ThreadCreationRefusal& refused) {
  return std::visit([](const auto& error) { return api::ApiError::from(error).response(); }, refused);
}

}  // namespace

boost::asio::awaitable<http::Response> create(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<product::CreateThreadRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto resolving = product::resolve_thread_creation(caller->product, creation_settings(state), std::move(*body));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return refusal(resolved.error());
  auto creating = product::create_requested_thread(caller->product, std::move(*resolved));
  auto created = co_await std::move(creating);
  if (!created) co_return api::ApiError::from(created.error()).response();
  // Empty when there is no message to start; the thread is then answered directly.
  if (created->first_to_start) {
    // A refused start is recorded on the message only when no replay can
    // start it again.
    auto starting = runs::start_interaction(api::run_start(state), created->thread, std::move(*created->first_to_start),
                                            !created->replayable);
    auto started = co_await std::move(starting);
    // The thread has been created by now, yet a failed start answers with its error instead of the
    // view.
    if (!started) co_return api::ApiError::from(started.error()).response();
  }
  // The thread is moved out only here, since the start above still uses it.
  const product::ThreadViewResponse view{.thread = product::ThreadResponse::from(std::move(created->thread)),
                                         .active = true};
  // 201 for a thread this request created, 200 when `created` is false, as for a repeated creation
  // request id.
  co_return http::Response::json_text(created->created ? 201 : 200, product::write_json(view));
}

}  // namespace vostrek::app_server::routes::threads
