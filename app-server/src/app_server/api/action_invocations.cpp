/*
 * Runs an action invocation through the run road and shapes the result for the HTTP edge. A
 * success passes through untouched, while a failure is converted to an ApiError, logged with the
 * ids that locate it, and returned.
 */
#include "app_server/api/action_invocations.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "app_server/api/run_start.h"
#include "app_server/runs/run_lines.h"

namespace vostrek::app_server::api {

boost::asio::awaitable<std::expected<runs::InvokeActionOutcome, ApiError>> invoke_action(
    const state::ApiState& state, InvokedAction action, runs::InvokeActionRequest request, std::string invocation_key) {
  auto invoking = runs::invoke_action_with_authority(run_start(state), action.thread_id, action.interaction_id,
                                                     action.action_id, request, std::move(invocation_key));
  auto invoked = co_await std::move(invoking);
  if (invoked) co_return std::move(*invoked);
  // Converted before logging, so the log line takes its message from the same error the client
  // receives. The state is held by reference across the await and must outlive it.
  ApiError error = ApiError::from(invoked.error());
  runs::write_line("action invocation request failed before background completion: thread=" +
                   std::to_string(action.thread_id) + " source_interaction=" + std::to_string(action.interaction_id) +
                   " action=" + std::to_string(action.action_id) + ": " + error.message());
  co_return std::unexpected(std::move(error));
}

}  // namespace vostrek::app_server::api
