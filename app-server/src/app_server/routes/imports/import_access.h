#pragma once
// The check every conversation import route runs first: the write session
// from the server's own origin (so that a page of another site cannot post
// an import under the cookie), then the conversation-import flag, then the
// product database.
#include <expected>
#include <optional>
#include <string_view>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"

namespace vostrek::http {
struct Request;
struct Response;
}  // namespace vostrek::http

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::routes::imports {

inline constexpr std::string_view import_unavailable = "conversation import is available only in Vostrek Eval";

[[nodiscard]] std::expected<api::Caller, api::ApiError> import_caller(const state::ApiState& state,
                                                                      const http::Request& request);

// import_caller's refusal from the head, before any body byte is read.
std::optional<http::Response> admit_import_body(const state::ApiState& state, const http::Request& request);

}  // namespace vostrek::app_server::routes::imports
