/*
 * Removes one import by the id in the JSON body: the body is parsed first, then the caller is
 * checked, and only then does the graph's removal run, so a failure at either earlier step leaves
 * the import untouched.
 */
#include "graph_server/routes/imports/removal.h"

#include "graph/import/removal.h"
#include "graph_server/api/api_error.h"
#include "graph_server/api/caller.h"
#include "graph_server/api/route.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> remove_imported_conversation(ServerState state, http::Request& request) {
  auto body = http::read_json_body<RemoveImportRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  auto removed = co_await graph::import::remove_imported_conversation(state.database, std::move(body->import_id));
  if (!removed) co_return ApiError::from(removed.error()).response();
  co_return http::Response::json_text(200, R"({"removed":true})");
}

}  // namespace vostrek::graph_server
