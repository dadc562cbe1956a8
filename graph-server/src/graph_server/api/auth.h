#pragma once
// The token checks of the two caller classes and the temporal feature gate.
// Handlers call the check of their route's class as their first step after
// their inputs are read.
#include <expected>
#include <string_view>

#include "graph_server/api/api_error.h"
#include "graph_server/state/runtime_authority.h"

namespace vostrek::http {
struct Request;
}

namespace vostrek::graph_server {

struct ServerState;

// Control routes: the bearer text must equal the control token exactly.
// 401 "unauthorized" otherwise.
[[nodiscard]] std::expected<void, ApiError> require_bearer(const http::Request& request, std::string_view expected);

// Graph routes: the bearer text must be a bound graph capability token.
[[nodiscard]] std::expected<RuntimeAuthority, ApiError> session(const ServerState& state, const http::Request& request);
[[nodiscard]] std::expected<RuntimeAuthority, ApiError> session_for_token(const ServerState& state,
                                                                          std::string_view token);

// 404 "feature_disabled" when the server's switch is off.
[[nodiscard]] std::expected<void, ApiError> require_temporal_feature(bool enabled, std::string_view feature);

}  // namespace vostrek::graph_server
