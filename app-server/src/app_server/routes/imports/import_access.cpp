/*
 * Decides whether a request may use conversation import, through a chain of checks in which the
 * first failure is the answer. admit_import_body runs the same chain by way of import_caller and
 * keeps just the refusal, so the check before the body and the one in a handler cannot drift
 * apart.
 */
#include "app_server/routes/imports/import_access.h"

#include "app_server/api/auth.h"
#include "app_server/state/api_state.h"
#include "support/http/request.h"
#include "support/http/response.h"

namespace vostrek::app_server::routes::imports {

std::expected<api::Caller, api::ApiError> import_caller(const state::ApiState& state, const http::Request& request) {
  if (auto checked = api::authorize_write(state, request); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Stands after the session check, so a request without the write session gets that refusal and
  // is not told whether import is switched on.
  if (!state.allow_conversation_import) return std::unexpected(api::ApiError::forbidden(import_unavailable));
  return api::write_caller(state, request);
}

std::optional<http::Response> admit_import_body(const state::ApiState& state, const http::Request& request) {
  auto caller = import_caller(state, request);
  if (!caller) return caller.error().response();
  // An empty optional means the request is admitted; the caller found here is dropped, and the
  // handler has to fetch its own.
  return std::nullopt;
}

}  // namespace vostrek::app_server::routes::imports
