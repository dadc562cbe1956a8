/*
 * Writes draft layers for the interaction behind the caller's graph token. Both handlers resolve
 * the session first, run the writer call under that interaction's asset gate, and build the answer
 * after the gate's block has ended. A submission may also carry a preview; a discard does not.
 */
#include "graph_server/routes/layers/layers.h"

#include <optional>
#include <string>
#include <utility>

#include "graph/writer/layers.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/layers/layer_records.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> submit_layer(ServerState state, http::Request& request) {
  auto body = http::read_json_body<LayerDraftRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  // Must be taken before the body is moved into layer_draft_from, which drops the renderer.
  std::optional<std::string> renderer = std::move(body->renderer);
  graph::LayerDraft draft = layer_draft_from(std::move(*body));
  auto writer = co_await session_writer(state, session);
  if (!writer) co_return writer.error().response();

  // Declared outside the block so the result outlives the lock; the optional lets it start empty
  // until the write has an answer.
  std::optional<graph::GraphResult<graph::GraphLayer>> stored;
  {
    // The gate is declared before the lock, so it is destroyed after it and the mutex still exists
    // when the lock ends.
    auto gate = completion_asset_gate(state, session.interaction);
    auto held = co_await gate->mutex.lock();
    stored.emplace(co_await graph::writer::submit_layer_with_renderer(*writer, std::move(renderer), std::move(draft)));
  }
  // The outer optional is filled by now, so one dereference tests the result and two reach the
  // layer.
  if (!*stored) co_return ApiError::from(stored->error()).response();

  LayerAnswer answer{.layer = std::move(**stored), .preview = std::nullopt};
  const bool previews = session.profile.preview == GraphPreviewCapability::enabled;
  // Runs once the gate's block is left, so making a preview does not hold up other writes of the
  // interaction. The session's profile decides whether previews are enabled.
  answer.preview = co_await state.previews.drafts->preview(PreviewTarget::layer(answer.layer.id), *writer, previews);
  co_return http::Response::json_text(200, json::write_text(answer));
}

boost::asio::awaitable<http::Response> discard_layer(ServerState state, http::Request& request) {
  auto id = http::path_id(request, "id", "LayerId");
  if (!id) co_return id.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  std::optional<graph::GraphResult<graph::GraphLayer>> discarded;
  {
    // Taken before the writer is built, unlike a submission.
    auto gate = completion_asset_gate(state, session.interaction);
    auto held = co_await gate->mutex.lock();
    auto writer = co_await session_writer(state, session);
    // Returning from inside the block also ends the lock, and discarded stays empty without being
    // read.
    if (!writer) co_return writer.error().response();
    discarded.emplace(co_await graph::writer::discard_layer(*writer, graph::LayerId::unchecked(*id)));
  }
  if (!*discarded) co_return ApiError::from(discarded->error()).response();
  // The empty preview is left out of the JSON, so a discard answers with the layer alone.
  const LayerAnswer answer{.layer = std::move(**discarded), .preview = std::nullopt};
  co_return http::Response::json_text(200, json::write_text(answer));
}

}  // namespace vostrek::graph_server
