/*
 * Settles who is calling a composer route and how much of the thread that caller may touch. Its
 * three route-facing checks try the desktop write token first, then the operator cookie, and end
 * in a refusal when neither is there. Success with an empty optional is the unrestricted desktop
 * session; a filled one must be applied by the route as a limit. The operator path builds up from
 * the thread check to the occurrence check.
 */
#include "app_server/api/input_operator.h"

#include <utility>

#include "app_server/api/auth.h"
#include "support/text/constant_time.h"

namespace vostrek::app_server::api {

namespace input_operator_detail {

// Only picks the branch: it tells nothing about the request's origin, so the writing checks still
// call authorize_write after a match. The comparison takes constant time, so its duration does not
// show how much of a wrong token matched.
bool holds_write_token(const state::ApiState& state, const http::Request& request) {
  const auto value = cookie(request, control_cookie);
  return value && text::equal_in_constant_time(*value, state.auth.write_token());
}

}  // namespace input_operator_detail

using namespace input_operator_detail;

std::expected<OperatorScope, ApiError> authorize_thread(const state::ApiState& state, const http::Request& request,
                                                        std::int64_t thread_id) {
  // The desktop cookie comes first, so an operator token presented alone is refused before the
  // registry is asked.
  if (auto desktop = authorize_read(state, request); !desktop) return std::unexpected(std::move(desktop.error()));
  const auto token = cookie(request, input_operator_cookie);
  if (!token || !state.input_operator_sessions) return std::unexpected(ApiError::unauthorized());
  auto session = state.input_operator_sessions->find(*token);
  if (!session) return std::unexpected(ApiError::unauthorized());
  // The thread is compared once the session is known: a session for thread 7 asking for thread 9
  // gets this 404, while an unknown token got the 401 above.
  if (session->thread_id != thread_id) {
    return std::unexpected(ApiError::not_found("thread is outside this input operator session"));
  }
  return OperatorScope{.thread_id = session->thread_id, .occurrences = std::move(session->occurrences)};
}

std::expected<OperatorScope, ApiError> authorize_occurrence(const state::ApiState& state, const http::Request& request,
                                                            std::int64_t thread_id,
                                                            const state::OccurrenceKey& occurrence) {
  auto scope = authorize_thread(state, request, thread_id);
  // The error is returned as it stands, since both functions share one result type; the callers
  // with an optional scope have to rewrap it.
  if (!scope) return scope;
  if (!scope->holds(occurrence)) {
    return std::unexpected(ApiError::not_found("input occurrence is outside this operator session"));
  }
  return scope;
}

std::expected<std::optional<OperatorScope>, ApiError> composer_reader(const state::ApiState& state,
                                                                      const http::Request& request,
                                                                      std::int64_t thread_id) {
  // A read needs no cross-site check, so the token match alone is enough here.
  if (holds_write_token(state, request)) return std::optional<OperatorScope>{};
  // The mere presence of the cookie commits to the operator path: a stale operator token ends in
  // that path's 401 and never reaches the desktop refusal below.
  if (cookie(request, input_operator_cookie)) {
    auto scope = authorize_thread(state, request, thread_id);
    if (!scope) return std::unexpected(std::move(scope.error()));
    return std::optional<OperatorScope>(std::move(*scope));
  }
  // authorize_write is called for its refusal only. Should it succeed after all, the answer is
  // still 401, so this tail never admits anyone and never reads an error from a success.
  auto refused = authorize_write(state, request);
  return std::unexpected(refused ? ApiError::unauthorized() : std::move(refused.error()));
}

std::expected<std::optional<OperatorScope>, ApiError> composer_writer(const state::ApiState& state,
                                                                      const http::Request& request,
                                                                      std::int64_t thread_id,
                                                                      const state::OccurrenceKey& occurrence) {
  if (holds_write_token(state, request)) {
    // The token is already known to match; this call adds the cross-site check that a write needs.
    if (auto checked = authorize_write(state, request); !checked) return std::unexpected(std::move(checked.error()));
    return std::optional<OperatorScope>{};
  }
  if (cookie(request, input_operator_cookie)) {
    auto scope = authorize_occurrence(state, request, thread_id, occurrence);
    if (!scope) return std::unexpected(std::move(scope.error()));
    // An operator got here without the write token, so authorize_write would refuse it and the
    // origin is checked by itself. It comes after the scope, so an occurrence out of scope is
    // answered 404 whatever the origin.
    if (auto checked = authorize_same_origin(state, request); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return std::optional<OperatorScope>(std::move(*scope));
  }
  auto refused = authorize_write(state, request);
  return std::unexpected(refused ? ApiError::unauthorized() : std::move(refused.error()));
}

std::expected<std::optional<OperatorScope>, ApiError> message_sender(const state::ApiState& state,
                                                                     const http::Request& request,
                                                                     std::int64_t thread_id) {
  if (holds_write_token(state, request)) {
    if (auto checked = authorize_write(state, request); !checked) return std::unexpected(std::move(checked.error()));
    return std::optional<OperatorScope>{};
  }
  if (cookie(request, input_operator_cookie)) {
    // Unlike composer_writer, the thread is the whole limit here, because a message names no
    // occurrence to look up in the scope.
    auto scope = authorize_thread(state, request, thread_id);
    if (!scope) return std::unexpected(std::move(scope.error()));
    if (auto checked = authorize_same_origin(state, request); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return std::optional<OperatorScope>(std::move(*scope));
  }
  auto refused = authorize_write(state, request);
  return std::unexpected(refused ? ApiError::unauthorized() : std::move(refused.error()));
}

}  // namespace vostrek::app_server::api
