#include "graph_server/api/auth.h"

#include <optional>

#include "graph_server/state/server_state.h"
#include "graph_server/state/session_map.h"
#include "support/http/request.h"
#include "support/text/constant_time.h"

namespace vostrek::graph_server {

namespace {

// The text after "Bearer " of the first authorization header, if that
// header is visible ASCII (and tabs) and uses exactly that scheme word.
std::optional<std::string_view> bearer_text(const http::Request& request) {
  const auto value = request.header("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view scheme = "Bearer ";
  if (!value->starts_with(scheme)) return std::nullopt;
  return value->substr(scheme.size());
}

}  // namespace

std::expected<void, ApiError> require_bearer(const http::Request& request, std::string_view expected) {
  const auto token = bearer_text(request);
  if (!token || !text::equal_in_constant_time(*token, expected)) {
    return std::unexpected(ApiError::make(401, "unauthorized", "A valid bearer token is required."));
  }
  return {};
}

std::expected<RuntimeAuthority, ApiError> session(const ServerState& state, const http::Request& request) {
  const auto token = bearer_text(request);
  if (!token) return std::unexpected(ApiError::make(401, "unauthorized", "A graph capability token is required."));
  return session_for_token(state, *token);
}

std::expected<RuntimeAuthority, ApiError> session_for_token(const ServerState& state, std::string_view token) {
  // A std::mutex cannot be left broken by a failed holder, so the
  // "session lock poisoned" answer has no way to arise here.
  if (auto authority = state.capabilities.sessions->find(token)) return *authority;
  return std::unexpected(ApiError::make(401, "invalid_capability", "This graph capability is unknown or expired."));
}

std::expected<void, ApiError> require_temporal_feature(bool enabled, std::string_view feature) {
  if (enabled) return {};
  std::string message = "Temporal feature ";
  message += feature;
  message += " is disabled.";
  return std::unexpected(ApiError::make(404, "feature_disabled", message));
}

}  // namespace vostrek::graph_server
