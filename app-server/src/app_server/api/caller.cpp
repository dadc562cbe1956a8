/*
 * Joins the credential check and the lookup of the handles into one step for route handlers. The
 * credential is always checked first, so a caller without one gets its refusal and learns nothing
 * about whether the database is open. The three entry points differ only in which check they run.
 */
#include "app_server/api/caller.h"

#include "app_server/api/auth.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::api {

namespace {

// The opened server always has one; a state built without it answers 500
// rather than ending the process.
std::expected<Caller, ApiError> product_caller(const state::ApiState& state) {
  if (!state.product) return std::unexpected(ApiError::internal("product database is not open"));
  // The caller borrows both handles and owns neither, so it must not outlive the state. The
  // runtime pointer may be null, and users must test it.
  return Caller{.product = *state.product, .runtime = state.runtime_client.get()};
}

}  // namespace

std::expected<Caller, ApiError> read_caller(const state::ApiState& state, const http::Request& request) {
  if (auto checked = authorize_read(state, request); !checked) return std::unexpected(std::move(checked.error()));
  return product_caller(state);
}

std::expected<Caller, ApiError> write_caller(const state::ApiState& state, const http::Request& request) {
  if (auto checked = authorize_write(state, request); !checked) return std::unexpected(std::move(checked.error()));
  return product_caller(state);
}

std::expected<Caller, ApiError> publisher_caller(const state::ApiState& state, const http::Request& request) {
  if (auto checked = authorize_provider_publish(state, request); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return product_caller(state);
}

}  // namespace vostrek::app_server::api
