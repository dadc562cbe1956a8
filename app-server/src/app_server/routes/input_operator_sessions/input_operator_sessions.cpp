/*
 * Lets the write session grant a token the right to a set of occurrences in one thread, and take
 * it back. Both handlers read the body, then pass `manager` and `token_length` in that order.
 * Registration goes on to check the thread and the occurrences, and touches the shared session
 * store only as its last step, so a refused request leaves it unchanged. `manager` has to come
 * before any use of the store, since it is what proves the store exists.
 */
#include "app_server/routes/input_operator_sessions/input_operator_sessions.h"

#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/auth.h"
#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/threads/thread_detail.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::json {

// All three members must be present, and a body with an unknown member is refused, not silently
// accepted.
template <>
struct Shape<app_server::routes::input_operator_sessions::RegisterInputOperatorSessionRequest> {
  using T = app_server::routes::input_operator_sessions::RegisterInputOperatorSessionRequest;
  static constexpr std::string_view name = "RegisterInputOperatorSessionRequest";
  static constexpr auto members =
      json::members(json::required("token", &T::token), json::required("threadId", &T::thread_id),
                    json::required("occurrences", &T::occurrences));
  static constexpr auto unknown = Unknown::refuse;
};

// The token alone identifies the session to revoke; no thread or occurrence is asked for.
template <>
struct Shape<app_server::routes::input_operator_sessions::RevokeInputOperatorSessionRequest> {
  using T = app_server::routes::input_operator_sessions::RevokeInputOperatorSessionRequest;
  static constexpr std::string_view name = "RevokeInputOperatorSessionRequest";
  static constexpr auto members = json::members(json::required("token", &T::token));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::input_operator_sessions {

namespace operator_session_routes_detail {

// Both token bounds are inclusive: 32 and 512 bytes pass, 31 and 513 do not. The refusal texts
// below spell out these limits and the occurrence limit as digits, so they change together.
constexpr std::size_t shortest_token = 32;
constexpr std::size_t longest_token = 512;
constexpr std::size_t most_occurrences = 256;

// Sessions exist only beside a read-only token; then the write session,
// never the read-only one, manages them.
std::expected<void, api::ApiError> manager(const state::ApiState& state, const http::Request& request) {
  // A null store is answered as not found before the credentials are looked at. Both handlers
  // dereference the pointer later on the strength of this check.
  if (!state.input_operator_sessions) {
    return std::unexpected(api::ApiError::not_found("input operator sessions are unavailable"));
  }
  return api::authorize_write_token_only(state, request);
}

// Counted in bytes: the cookie carries bytes.
std::expected<void, api::ApiError> token_length(const std::string& token) {
  if (token.size() < shortest_token || token.size() > longest_token) {
    return std::unexpected(api::ApiError::invalid("input operator session token must contain 32 to 512 bytes"));
  }
  return {};
}

}  // namespace operator_session_routes_detail

using namespace operator_session_routes_detail;

boost::asio::awaitable<http::Response> register_session(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<RegisterInputOperatorSessionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto allowed = manager(state, request); !allowed) co_return allowed.error().response();
  if (auto length = token_length(body->token); !length) co_return length.error().response();
  if (body->thread_id < 1) co_return api::ApiError::invalid("thread id must be a positive integer").response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Only success matters: the thread must be readable before a session can point at it, and its
  // contents are not used.
  auto thread = co_await product::get_thread(caller->product, body->thread_id);
  if (!thread) co_return api::ApiError::from(thread.error()).response();
  // Counts the list as sent, before duplicates fold together; 0 and 257 entries are refused.
  if (body->occurrences.empty() || body->occurrences.size() > most_occurrences) {
    co_return api::ApiError::invalid("input operator session must authorize 1 to 256 occurrences").response();
  }
  state::InputOperatorSession session{.thread_id = body->thread_id, .occurrences = {}};
  // The key order, interaction node, layer, action, is the one the draft routes use when they test
  // an occurrence against a scope.
  for (const auto& occurrence : body->occurrences) {
    session.occurrences.insert({occurrence.presenting_interaction_node_id.value(),
                                occurrence.presenting_layer_id.value(), occurrence.action_id.value()});
  }
  // The set drops repeats, so a smaller size reveals them: three entries with two alike give 2 <
  // 3, and the whole request is refused.
  if (session.occurrences.size() < body->occurrences.size()) {
    co_return api::ApiError::invalid("input operator occurrence scope contains duplicates").response();
  }
  state.input_operator_sessions->insert(std::move(body->token), std::move(session));
  co_return http::Response::empty(204);
}

boost::asio::awaitable<http::Response> revoke_session(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<RevokeInputOperatorSessionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto allowed = manager(state, request); !allowed) co_return allowed.error().response();
  if (auto length = token_length(body->token); !length) co_return length.error().response();
  // Nothing is read back from the erase, so the answer is 204 whether or not the token had a
  // session.
  state.input_operator_sessions->erase(body->token);
  co_return http::Response::empty(204);
}

void add_input_operator_session_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST", .path = "/api/internal/input-operator-sessions", .handler = register_session});
  routes.push_back({.method = "DELETE", .path = "/api/internal/input-operator-sessions", .handler = revoke_session});
}

}  // namespace vostrek::app_server::routes::input_operator_sessions
