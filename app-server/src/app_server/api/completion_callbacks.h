#pragma once
// The checks in front of every completion callback route: the bearer token
// of the request resolved to the grant of the execution it was issued for,
// and a named completion checked to be a recursive child of that grant's
// interaction. Agents inside harness sessions call these routes, never the
// desktop; the token is never logged.
#include <cstdint>
#include <expected>

#include "app_server/api/error.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/runs/children/completion_broker.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::http {
struct Request;
}  // namespace vostrek::http

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

// The first "authorization" header, visible ASCII, exactly "Bearer " and a
// token the registry knows; every other request is 401.
[[nodiscard]] std::expected<runs::CompletionBrokerGrant, ApiError> authorize_completion_broker(
    const state::ApiState& state, const http::Request& request);

// The child's invocation with its result interaction, or the refusal.
[[nodiscard]] async::Awaitable<std::expected<product::InvocationWithResult, ApiError>> authorize_child_completion(
    const state::ApiState& state, const runs::CompletionBrokerGrant& grant, std::int64_t completion_id);

}  // namespace vostrek::app_server::api
