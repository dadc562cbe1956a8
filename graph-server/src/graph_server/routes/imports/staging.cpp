/*
 * Takes a conversation import into the store piece by piece: one handler begins the stage, and two
 * others add a turn or an asset's content to the import named in the path. Each handler reads its
 * whole request, then checks the caller, then hands the parsed values to the graph's staging call,
 * and ends in the shared staged() answer. add_import_staging_routes ties the handlers to their
 * paths and to the control token.
 */
#include "graph_server/routes/imports/staging.h"

#include <utility>

#include "graph/import/staging.h"
#include "graph/model/imported.h"
#include "graph_server/api/caller.h"
#include "support/http/extract.h"

namespace vostrek::graph_server {

namespace {

// The three graph calls return no value on success, so one function can answer for them: the
// error's own response, or a fixed 200 body.
http::Response staged(const graph::GraphResult<void>& result) {
  if (!result) return ApiError::from(result.error()).response();
  return http::Response::json_text(200, R"({"staged":true})");
}

}  // namespace

boost::asio::awaitable<http::Response> begin_imported_conversation(ServerState state, http::Request& request) {
  auto stage = http::read_json_body<graph::ImportedConversationStage>(request);
  if (!stage) co_return stage.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  auto done = co_await graph::import::begin_imported_conversation(state.database, std::move(*stage));
  co_return staged(done);
}

boost::asio::awaitable<http::Response> stage_imported_turn(ServerState state, http::Request& request) {
  auto import_id = http::path_text(request, "import_id");
  if (!import_id) co_return import_id.error().response();
  // The path comes before the body, so with both wrong the caller sees the path's error.
  auto turn = http::read_json_body<graph::ImportedTurn>(request);
  if (!turn) co_return turn.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  auto done = co_await graph::import::stage_imported_turn(state.database, std::move(*import_id), std::move(*turn));
  co_return staged(done);
}

boost::asio::awaitable<http::Response> stage_imported_visual_asset_content(ServerState state, http::Request& request) {
  auto import_id = http::path_text(request, "import_id");
  if (!import_id) co_return import_id.error().response();
  auto content = http::read_json_body<graph::ImportedVisualAssetContent>(request);
  if (!content) co_return content.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  auto done = co_await graph::import::stage_imported_visual_asset_content(state.database, std::move(*import_id),
                                                                          std::move(*content));
  co_return staged(done);
}

void add_import_staging_routes(std::vector<RouteEntry>& routes) {
  routes.push_back(
      {"POST", "/api/control/conversation-import-stages", TokenClass::control, begin_imported_conversation});
  // This route and the next pass import_body_limit as an extra last field; the begin route above
  // leaves that field at its default.
  routes.push_back({"POST", "/api/control/conversation-import-stages/{import_id}/turns", TokenClass::control,
                    stage_imported_turn, import_body_limit});
  routes.push_back({"POST", "/api/control/conversation-import-stages/{import_id}/visual-asset-contents",
                    TokenClass::control, stage_imported_visual_asset_content, import_body_limit});
}

}  // namespace vostrek::graph_server
