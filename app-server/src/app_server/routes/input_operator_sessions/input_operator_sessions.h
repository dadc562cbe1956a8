#pragma once
// Registering and revoking input operator sessions: the desktop write
// session hands a token the right to answer some input actions of one
// thread. Only when the server has a read-only token; sessions stay in
// memory.
#include <cstdint>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"
#include "graph/model/input_action.h"

namespace vostrek::app_server::routes::input_operator_sessions {

struct RegisterInputOperatorSessionRequest {
  std::string token;
  std::int64_t thread_id = 0;
  std::vector<graph::PresentingInputOccurrence> occurrences;
};

struct RevokeInputOperatorSessionRequest {
  std::string token;
};

async::Awaitable<http::Response> register_session(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> revoke_session(const state::ApiState& state, http::Request& request);

void add_input_operator_session_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::input_operator_sessions
