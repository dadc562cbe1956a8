/*
 * Handles the request that stores an action draft, with its icon prepared first if it has one.
 * Body and token are checked before the interaction's asset gate is taken, so a refused request
 * never waits for it. Under the gate the writer is built, the icon prepared and the action
 * written, in that order.
 */
#include "graph/writer/actions.h"
#include "graph_server/routes/actions/actions.h"

#include <optional>
#include <utility>

#include "graph_server/api/caller.h"
#include "graph_server/routes/actions/action_records.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/visual_assets/image_icons.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> add_action(ServerState state, http::Request& request) {
  auto body = http::read_json_body<graph::ActionDraft>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  // Declared outside the block so that the gate is released before the answer is built.
  std::optional<graph::GraphResult<graph::GraphAction>> stored;
  {
    auto gate = completion_asset_gate(state, session.interaction);
    auto held = co_await gate->mutex.lock();
    // Read only under the lock, since minting and revoking replace the generation while holding
    // the same gate.
    const std::uint64_t asset_generation = gate->generation;
    auto writer = co_await session_writer(state, session);
    if (!writer) co_return writer.error().response();

    // Preparation rewrites the icon in place; the request's own copy is
    // not needed after this.
    graph::ActionDraft draft = std::move(*body);
    std::optional<graph::PreparedDetailAsset> prepared_icon;
    if (draft.icon) {
      auto prepared = co_await prepare_image_icon(state, *writer, session, asset_generation, *draft.icon);
      // Returns before the write, so a draft whose icon fails is not stored without it.
      if (!prepared) co_return prepared.error().response();
      prepared_icon = std::move(*prepared);
    }
    stored.emplace(
        co_await graph::writer::add_action_with_prepared_icon(*writer, std::move(draft), std::move(prepared_icon)));
  }
  if (!*stored) co_return ApiError::from(stored->error()).response();
  co_return http::Response::json_text(200, json::write_text(ActionAnswer{.action = std::move(**stored)}));
}

}  // namespace vostrek::graph_server
