#pragma once
// The checks of an input operator session, made by the composer routes
// that admit one (reading the thread's action-input draft, committing an
// answer). An operator presents the desktop cookie with the write or the
// read-only token and its registered token in "vostrek_input_operator";
// what it gets is its scope, a copy taken under the registry's lock.
//
//   auto scope = authorize_occurrence(state, request, thread_id, occurrence);
//   if (!scope) co_return scope.error().response();
//
// Every refusal but the two scope ones is 401 without a code, so a caller
// learns nothing of which check failed. Tokens never reach an error.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string_view>

#include "app_server/api/error.h"
#include "app_server/state/api_state.h"
#include "support/http/request.h"

namespace vostrek::app_server::api {

inline constexpr std::string_view input_operator_cookie = "vostrek_input_operator";

struct OperatorScope {
  std::int64_t thread_id = 0;
  std::set<state::OccurrenceKey> occurrences;

  bool holds(const state::OccurrenceKey& occurrence) const { return occurrences.contains(occurrence); }
};

// A desktop cookie of either token, an operator cookie naming a session,
// and that session's thread (else 404 "thread is outside this input
// operator session").
std::expected<OperatorScope, ApiError> authorize_thread(const state::ApiState& state, const http::Request& request,
                                                        std::int64_t thread_id);
// authorize_thread, then the occurrence in its scope (else 404 "input
// occurrence is outside this operator session").
std::expected<OperatorScope, ApiError> authorize_occurrence(const state::ApiState& state, const http::Request& request,
                                                            std::int64_t thread_id,
                                                            const state::OccurrenceKey& occurrence);

// Who calls a composer route that admits an operator: the desktop write
// session (none: it sees everything), else, when the operator cookie is
// there, the operator through authorize_thread, else the desktop cookie's
// refusal (403 read_only_session, 401). `write` adds the cross-site check
// of a cookie-authenticated write for both kinds of caller, and the
// occurrence the operator's scope must hold.
std::expected<std::optional<OperatorScope>, ApiError> composer_reader(const state::ApiState& state,
                                                                      const http::Request& request,
                                                                      std::int64_t thread_id);
std::expected<std::optional<OperatorScope>, ApiError> composer_writer(const state::ApiState& state,
                                                                      const http::Request& request,
                                                                      std::int64_t thread_id,
                                                                      const state::OccurrenceKey& occurrence);

// Who sends a message into the thread: the desktop write session (none),
// else, with the operator cookie, the operator through authorize_thread,
// else the desktop cookie's refusal; either sender's request must come
// from the server's own origin.
std::expected<std::optional<OperatorScope>, ApiError> message_sender(const state::ApiState& state,
                                                                     const http::Request& request,
                                                                     std::int64_t thread_id);

}  // namespace vostrek::app_server::api
