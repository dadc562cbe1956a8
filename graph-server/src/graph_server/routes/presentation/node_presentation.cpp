/*
 * Reads a node's presentation and stages a replacement for it. The read goes straight from session
 * to writer to graph, without the asset gate, since it prepares and stores nothing. Staging parses
 * its input first and leaves the rest to gated_staging, which holds the gate while it checks the
 * grant, prepares assets and writes; its result is either empty or the error to answer with.
 */
#include "graph_server/routes/presentation/node_presentation.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/model/permission.h"
#include "graph/reads/presentation.h"
#include "graph/writer/presentation.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/presentation/presentation_records.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/visual_assets/detail_assets.h"
#include "support/http/extract.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

namespace {

// Only a package that lists assets sends anything to the service.
bool lists_assets(const nlohmann::json& package) {
  // A missing, non-array or empty list all give false, and the staging then goes on without the
  // service.
  if (!package.is_object()) return false;
  const auto assets = package.find("assets");
  return assets != package.end() && assets->is_array() && !assets->empty();
}

// The checks, the preparation and the write, under the interaction's gate.
boost::asio::awaitable<std::expected<void, ApiError>> gated_staging(const ServerState& state,
                                                                    const RuntimeAuthority& session, graph::NodeId node,
                                                                    StageNodePresentation request) {
  auto gate = completion_asset_gate(state, session.interaction);
  // Lives until the coroutine returns, so the lock spans every await below, and each early return
  // releases it too.
  auto held = co_await gate->mutex.lock();
  // Taken after the lock and handed to the preparation, so it belongs to the period in which the
  // gate is held.
  const std::uint64_t asset_generation = gate->generation;

  auto writer = co_await session_writer(state, session);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  // Nothing goes to the service for a node this interaction may not present.
  const graph::InteractionPermission navigate_add = graph::NavigateAdd{.node_id = node};
  // Uses the same writer as the staging below, and a refusal ends here with nothing prepared or
  // stored.
  if (auto granted = co_await graph::reads::authorize_interaction_permission(*writer, navigate_add); !granted) {
    co_return std::unexpected(ApiError::from(granted.error()));
  }
  // Stays an empty list when the package has no assets; the write receives it either way.
  std::vector<graph::PreparedDetailAsset> prepared;
  if (lists_assets(request.authored_detail)) {
    // Reads the package in place, so it has to come before the write, which moves the package
    // away.
    auto assets = co_await prepare_detail_assets(state, *writer, asset_generation, request.authored_detail);
    if (!assets) co_return std::unexpected(std::move(assets.error()));
    prepared = std::move(*assets);
  }
  // The expected revision is passed on as the client sent it; nothing in this function compares
  // it, so a mismatch can only surface as an error of this call.
  auto staged = co_await graph::writer::stage_node_presentation(
      *writer, node, request.expected_revision, std::move(request.authored_detail), std::move(prepared));
  if (!staged) co_return std::unexpected(ApiError::from(staged.error()));
  // Success carries no value; the caller builds the answer.
  co_return std::expected<void, ApiError>{};
}

}  // namespace

// The presentation is turned into a generic value before it is written, which is what sorts the
// members of the answer.
boost::asio::awaitable<http::Response> get_node_presentation(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  auto writer = co_await session_writer(state, session);
  if (!writer) co_return writer.error().response();
  auto presentation = co_await graph::reads::get_node_presentation(*writer, graph::NodeId::unchecked(*id));
  if (!presentation) co_return ApiError::from(presentation.error()).response();
  co_return http::Response::json_text(200, json::write_value(json::to_value(*presentation)));
}

// The ID and the body are judged before the token, so a body that cannot be read is refused
// without a session being looked up.
boost::asio::awaitable<http::Response> stage_node_presentation(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto body = http::read_json_body<StageNodePresentation>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  // Gives the body away, so nothing after this may use it. The gate is free again once this
  // returns, before the response is written.
  auto staged = co_await gated_staging(state, session, graph::NodeId::unchecked(*id), std::move(*body));
  if (!staged) co_return staged.error().response();
  co_return http::Response::json_text(200, json::write_text(StagedNodePresentation{}));
}

}  // namespace vostrek::graph_server
