/*
 * Lists, publishes and removes conversation imports on one path, told apart by the HTTP method.
 * Publish and remove read the import id from the body, pass the access and runtime checks, and
 * then hold a lock on that id while the work runs; list needs neither a body, a runtime nor a
 * lock. The lock table is the state the requests share.
 */
#include "app_server/routes/imports/import_publish_routes.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/conversation_import/import_error.h"
#include "app_server/conversation_import/import_list.h"
#include "app_server/conversation_import/publication.h"
#include "app_server/product/product_error.h"
#include "app_server/routes/imports/import_access.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/state/import_locks.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::json {

template <>
struct Shape<app_server::routes::imports::ImportIdentity> {
  using T = app_server::routes::imports::ImportIdentity;
  static constexpr std::string_view name = "ImportIdentity";
  // The body spells the member importId: {"importId":"a"} gives an import_id of "a", while
  // {"import_id":"a"} lacks the required member.
  static constexpr auto members = json::members(json::required("importId", &T::import_id));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::imports {

namespace {

constexpr std::string_view imports_path = "/api/internal/conversation-imports";

// One table per process, as there is one product database per process.
state::ConversationImportLocks& import_locks() {
  // Built on the first call, which C++ makes safe between threads, and shared from then on. A
  // table made per request would lock nothing, since two requests on one import would each hold
  // their own.
  static state::ConversationImportLocks locks;
  return locks;
}

// The write session, the flag and the product database, then the runtime.
std::expected<api::Caller, api::ApiError> runtime_caller(const state::ApiState& state, const http::Request& request) {
  auto caller = import_caller(state, request);
  if (!caller) return caller;
  // publish and remove dereference the runtime pointer without a check of their own, so they must
  // take their caller from here and not straight from import_caller.
  if (caller->runtime == nullptr) {
    return std::unexpected(api::ApiError::invalid("Pellinorvaste runtime is unavailable"));
  }
  return caller;
}

}  // namespace

boost::asio::awaitable<http::Response> list(const state::ApiState& state, http::Request& request) {
  auto caller = import_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto listing = conversation_import::list_published_conversation_imports(caller->product);
  // An awaitable can be moved but not copied, and awaiting a named one takes the move.
  auto answer = co_await std::move(listing);
  if (!answer) co_return api::ApiError::from(answer.error()).response();
  // The listing is already JSON text, so it is passed on as it is, without the write_text that
  // publish needs for its receipt.
  co_return http::Response::json_text(200, std::move(*answer));
}

boost::asio::awaitable<http::Response> publish(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<ImportIdentity>(request);
  if (!body) co_return body.error().response();
  auto caller = runtime_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The lock is asked for before the id is moved into the publishing call below; the other way
  // round it would be taken on a moved-from string.
  auto locking = import_locks().lock(body->import_id);
  // Not read again, but it must keep its name: it lives until the handler returns and so spans the
  // whole publication, on the error return too. An unnamed result would be gone at the end of this
  // statement.
  const state::ImportLock held = co_await std::move(locking);
  auto publishing = conversation_import::materialize_and_publish_conversation(*caller->runtime, caller->product,
                                                                              std::move(body->import_id));
  auto receipt = co_await std::move(publishing);
  if (!receipt) co_return api::ApiError::from(receipt.error()).response();
  co_return http::Response::json_text(200, json::write_text(*receipt));
}

// Takes its lock from the same table and by the same id as publish, so within this process a
// removal and a publication of one import wait for each other, while other imports are not held
// up.
boost::asio::awaitable<http::Response> remove(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<ImportIdentity>(request);
  if (!body) co_return body.error().response();
  auto caller = runtime_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto locking = import_locks().lock(body->import_id);
  const state::ImportLock held = co_await std::move(locking);
  auto removing =
      conversation_import::remove_conversation(*caller->runtime, caller->product, std::move(body->import_id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return api::ApiError::from(removed.error()).response();
  co_return http::Response::json_text(200, R"({"removed":true})");
}

// The three entries share the path, so the method alone picks the handler. The POST on the same
// path is added by add_import_upload_route.
void add_import_publish_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "GET", .path = imports_path, .handler = list});
  routes.push_back({.method = "PUT", .path = imports_path, .handler = publish});
  routes.push_back({.method = "DELETE", .path = imports_path, .handler = remove});
}

}  // namespace vostrek::app_server::routes::imports
