#pragma once
// Annotation sessions: the desktop host registers and revokes them with the
// write token (available only when the server holds a read-only token), and
// every annotation route proves its reviewer through them. A session lives
// in memory under its token, in the state's registry, until it is revoked,
// replaced or the process ends.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/error.h"
#include "app_server/api/route.h"

namespace vostrek::app_server::routes::annotations {

// `text` trimmed of Unicode white space when that leaves 1 to `max_bytes`
// bytes; else 422 "<name> must contain 1 to <max_bytes> bytes".
std::expected<std::string, api::ApiError> required_bounded(std::string_view text, std::string_view name,
                                                           std::size_t max_bytes);

// Whether a route of the session writes: a write sent from another origin
// is a cross-site forgery (403), whichever desktop token proves it.
enum class Access { read, write };

// Either desktop token in "vostrek_control" (else 401), the same origin for
// a write, and a registered token in "vostrek_annotation" (else 401) whose
// threads hold `thread_id` (else 404 "thread is outside this annotation
// session"). A copy of the session.
std::expected<state::AnnotationSession, api::ApiError> annotation_session(const state::ApiState& state,
                                                                          const http::Request& request,
                                                                          std::int64_t thread_id, Access access);
// As annotation_session, but the session's threads must be exactly
// `thread_ids` (validated and unique, in any order), else 404.
std::expected<state::AnnotationSession, api::ApiError> annotation_session_for_threads(
    const state::ApiState& state, const http::Request& request, const std::vector<std::int64_t>& thread_ids);

async::Awaitable<http::Response> register_session(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> revoke_session(const state::ApiState& state, http::Request& request);

}  // namespace vostrek::app_server::routes::annotations
