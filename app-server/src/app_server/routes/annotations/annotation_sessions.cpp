/*
 * Registers and revokes annotation sessions, and proves later callers against them. Registration
 * stores an author and a set of threads under a token in state.annotation_sessions, the registry
 * these functions share. The annotation routes then find the session by the token in the
 * annotation cookie and check the requested threads against it. Registering and revoking ask for
 * the write token, while using a session asks for read authority and the cookie, plus the same
 * origin for writes. A token must be registered before use, and stops working once erased.
 */
#include "app_server/routes/annotations/annotation_sessions.h"

#include <boost/asio/awaitable.hpp>
#include <set>
#include <utility>

#include "app_server/api/auth.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/routes/annotations/annotation_records.h"
#include "support/http/extract.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::routes::annotations {

namespace {

using api::ApiError;

constexpr std::size_t min_token_bytes = 32;
constexpr std::size_t max_token_bytes = 512;
// Applies to the author id and the display name separately, each measured after trimming.
constexpr std::size_t max_author_bytes = 256;
// Counts the entries as sent, before repeated ids merge in the session's set.
constexpr std::size_t max_session_threads = 256;

// Sessions are offered only where a read-only token is configured; elsewhere both session routes
// answer as not found.
std::expected<void, ApiError> available(const state::ApiState& state) {
  if (!state.read_only_token_configured)
    return std::unexpected(ApiError::not_found("annotation sessions are unavailable"));
  return {};
}

// Counted as sent: a token is never trimmed.
std::expected<void, ApiError> bounded_token(std::string_view token) {
  // Both ends are allowed: 32 and 512 bytes pass, 31 and 513 do not.
  if (token.size() < min_token_bytes || token.size() > max_token_bytes) {
    return std::unexpected(ApiError::invalid("annotation session token must contain 32 to 512 bytes"));
  }
  return {};
}

// Both cookies, and the session registered under the second.
std::expected<state::AnnotationSession, ApiError> registered_session(const state::ApiState& state,
                                                                     const http::Request& request, Access access) {
  if (auto checked = api::authorize_read(state, request); !checked) return std::unexpected(std::move(checked.error()));
  if (access == Access::write) {
    // Browsers can attach cookies to requests started by other sites, so cookies alone do not show
    // that a write came from this origin. Reads skip this step.
    if (auto checked = api::authorize_same_origin(state, request); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  const auto token = api::cookie(request, api::annotation_cookie);
  if (!token) return std::unexpected(ApiError::unauthorized());
  // A token with no registered session gets the same answer as a missing cookie, so the caller is
  // not told which of the two it was.
  auto session = state.annotation_sessions->find(*token);
  if (!session) return std::unexpected(ApiError::unauthorized());
  return std::move(*session);
}

}  // namespace

// Returns a trimmed copy, and the limit applies to that copy. Text of white space alone trims to
// nothing and is refused. Bytes are counted, not characters, so a letter that takes two bytes in
// UTF-8 uses up two of the limit.
std::expected<std::string, ApiError> required_bounded(std::string_view text, std::string_view name,
                                                      std::size_t max_bytes) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > max_bytes) {
    return std::unexpected(
        ApiError::invalid(std::string(name) + " must contain 1 to " + std::to_string(max_bytes) + " bytes"));
  }
  return std::string(trimmed);
}

std::expected<state::AnnotationSession, ApiError> annotation_session(const state::ApiState& state,
                                                                     const http::Request& request,
                                                                     std::int64_t thread_id, Access access) {
  auto session = registered_session(state, request, access);
  if (!session) return session;
  // The session itself is valid at this point, so the answer is not found rather than
  // unauthorized.
  if (!session->thread_ids.contains(thread_id)) {
    return std::unexpected(ApiError::not_found("thread is outside this annotation session"));
  }
  return session;
}

std::expected<state::AnnotationSession, ApiError> annotation_session_for_threads(
    const state::ApiState& state, const http::Request& request, const std::vector<std::int64_t>& thread_ids) {
  auto session = registered_session(state, request, Access::read);
  if (!session) return session;
  const std::set<std::int64_t> requested(thread_ids.begin(), thread_ids.end());
  // Sets ignore order but must match in full. For a session with threads 1 and 2, the list 2, 1
  // passes, while 1 alone or 1, 2, 3 is refused. Repeats vanish in the set, so callers that care
  // must reject them first.
  if (requested != session->thread_ids) {
    return std::unexpected(
        ApiError::not_found("annotation snapshot thread IDs must exactly match this session's authorized threads"));
  }
  return session;
}

// The body is parsed first, then availability and the write token are checked, and after that the
// body's contents. Complaints about the token, author or threads therefore reach only callers who
// hold write authority.
boost::asio::awaitable<http::Response> register_session(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<RegisterAnnotationSessionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto open = available(state); !open) co_return open.error().response();
  if (auto checked = api::authorize_write_token_only(state, request); !checked) co_return checked.error().response();
  if (auto token = bounded_token(body->token); !token) co_return token.error().response();
  auto author_id = required_bounded(body->author_id, "authorId", max_author_bytes);
  if (!author_id) co_return author_id.error().response();
  auto display_name = required_bounded(body->author_display_name, "authorDisplayName", max_author_bytes);
  if (!display_name) co_return display_name.error().response();
  if (body->thread_ids.empty() || body->thread_ids.size() > max_session_threads) {
    co_return ApiError::invalid("annotation session must authorize 1 to 256 threads").response();
  }
  if (!state.product) co_return ApiError::internal("product database is not open").response();

  // Every thread is read before the registry is touched: a failure leaves
  // an earlier session under the same token as it was.
  state::AnnotationSession session{.author_id = std::move(*author_id), .author_display_name = std::move(*display_name)};
  // A repeated id is looked up again but stored once: 5, 5 costs two reads and leaves one thread
  // in the set. The first id that fails ends the request.
  for (const std::int64_t thread_id : body->thread_ids) {
    if (thread_id < 1) co_return ApiError::invalid("thread id must be a positive integer").response();
    // Just the success of this read matters; it shows that the thread can be read before the
    // session is allowed to name it.
    auto thread = co_await product::get_thread(*state.product, thread_id);
    if (!thread) co_return ApiError::from(thread.error()).response();
    session.thread_ids.insert(thread_id);
  }
  // The token is moved here, as its last use, after its length and every thread have been checked.
  state.annotation_sessions->insert(std::move(body->token), std::move(session));
  co_return http::Response::empty(204);
}

// Makes the same availability, write token and length checks as registration, but needs no
// database. The result of the erase is not looked at, so the answer does not say whether a session
// was there.
boost::asio::awaitable<http::Response> revoke_session(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<RevokeAnnotationSessionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto open = available(state); !open) co_return open.error().response();
  if (auto checked = api::authorize_write_token_only(state, request); !checked) co_return checked.error().response();
  if (auto token = bounded_token(body->token); !token) co_return token.error().response();
  state.annotation_sessions->erase(body->token);
  co_return http::Response::empty(204);
}

}  // namespace vostrek::app_server::routes::annotations
