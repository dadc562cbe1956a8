#pragma once
// Desktop session checks. The desktop interface proves itself with the
// cookie "vostrek_control" holding the write token or the read-only token;
// publishers of catalogs present the write token as a bearer token. Every
// handler runs the check that fits it first; the router adds no layer.
#include <expected>
#include <optional>
#include <string_view>

#include "app_server/api/error.h"
#include "app_server/state/api_state.h"
#include "support/http/request.h"

namespace vostrek::app_server::api {

inline constexpr std::string_view control_cookie = "vostrek_control";
inline constexpr std::string_view annotation_cookie = "vostrek_annotation";

// The named cookie of the first Cookie header: pieces split at ";" and
// trimmed, the first whose name (before its first "=") is exactly `name`.
// A header with a byte outside visible ASCII and tab holds no cookie.
std::optional<std::string_view> cookie(const http::Request& request, std::string_view name);

// The write token or the read-only token; else 401.
std::expected<void, ApiError> authorize_read(const state::ApiState& state, const http::Request& request);
// The write token; the read-only token is 403 read_only_session, anything
// else 401. A request that carries the write token but an Origin other
// than the server's own is a cross-site forgery: 403.
std::expected<void, ApiError> authorize_write(const state::ApiState& state, const http::Request& request);
// As authorize_write, but the read-only token gets 401 (the internal
// session registrations).
std::expected<void, ApiError> authorize_write_token_only(const state::ApiState& state, const http::Request& request);
// The cross-site check of authorize_write alone, for a write whose session
// another check proved (an input operator's).
std::expected<void, ApiError> authorize_same_origin(const state::ApiState& state, const http::Request& request);
// "Authorization: Bearer <write token>"; the cookie is not looked at.
std::expected<void, ApiError> authorize_provider_publish(const state::ApiState& state, const http::Request& request);

}  // namespace vostrek::app_server::api
