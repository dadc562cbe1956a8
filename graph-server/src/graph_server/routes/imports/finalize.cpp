/*
 * Finalizes a staged import in three steps, each of which ends the request on failure: reading the
 * import id from the path, checking the caller, and running the graph's finalization, whose
 * receipt is sent as JSON.
 */
#include "graph_server/routes/imports/finalize.h"

#include <boost/asio/awaitable.hpp>

#include "graph/import/finalize.h"
#include "graph_server/api/caller.h"
#include "support/http/extract.h"
#include "support/json/compact.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> finalize_imported_conversation(ServerState state, http::Request& request) {
  auto import_id = http::path_text(request, "import_id");
  if (!import_id) co_return import_id.error().response();
  // A path error is reported before the caller check.
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  auto receipt = co_await graph::import::finalize_imported_conversation(state.database, *import_id);
  if (!receipt) co_return ApiError::from(receipt.error()).response();
  co_return http::Response::json_text(200, json::write_value(json::to_value(*receipt)));
}

}  // namespace vostrek::graph_server
