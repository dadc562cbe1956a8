#pragma once
// The one preamble of every product route handler, run once the handler's
// inputs are read (refusals there come first): the credential check the
// route needs (api/auth.h), then what the handler acts through. Each step
// answers an ApiError that the handler turns into its response:
//
//   auto caller = read_caller(state, request);   // or write_caller
//   if (!caller) co_return caller.error().response();
//   auto projects = co_await product::list_projects(caller->product);
//   if (!projects) co_return ApiError::from(projects.error()).response();
#include <expected>

#include "app_server/api/error.h"

namespace vostrek::http {
struct Request;
}  // namespace vostrek::http

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

// The handles a checked request acts through; they live as long as the
// shared state.
struct Caller {
  const product::ProductService& product;
  // None when the server was started without the runtime options.
  const runtime::RuntimeClient* runtime = nullptr;
};

// The write token or the read-only token (else 401), then the product
// database (else 500 "product database is not open").
[[nodiscard]] std::expected<Caller, ApiError> read_caller(const state::ApiState& state, const http::Request& request);
// The write token from the server's own origin (401, 403 read_only_session
// or the cross-site 403), then the product database.
[[nodiscard]] std::expected<Caller, ApiError> write_caller(const state::ApiState& state, const http::Request& request);
// "Bearer " and the write token, no cookie and no Origin read (the
// internal publishers' routes), then the product database.
[[nodiscard]] std::expected<Caller, ApiError> publisher_caller(const state::ApiState& state,
                                                               const http::Request& request);

}  // namespace vostrek::app_server::api
