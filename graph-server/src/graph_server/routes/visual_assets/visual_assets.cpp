/*
 * Route handlers that put the visual-assets service behind the graph server. A registration stores
 * the service's URL, token and generation in the shared bridge slot, and import validation reads
 * that slot to send content to the service. Generations may only grow, and registration holds the
 * hand-off lock throughout, so a replacement happens as one step for others who take that lock.
 * Import validation takes the same lock after its call and compares generations before it passes
 * the reply on. Errors from each step are turned into HTTP answers in the handlers themselves.
 */
#include "graph_server/routes/visual_assets/visual_assets.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph_server/api/caller.h"
#include "graph_server/routes/visual_assets/visual_assets_records.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/visual_assets/exchange.h"
#include "graph_server/visual_assets/handoff.h"
#include "graph_server/visual_assets/icon_scope.h"
#include "graph_server/visual_assets/image_bytes.h"
#include "graph_server/visual_assets/service_url.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

ApiError bridge_url_invalid() { return ApiError::invalid("visual-assets bridge URL is invalid"); }
ApiError registration_invalid() { return ApiError::invalid("visual-assets bridge registration is invalid"); }
ApiError generation_stale() {
  return ApiError::conflict("visual_assets_bridge_generation_stale", "Visual-assets bridge generation must advance.");
}

// The registration's answer or its error; the caller holds the hand-off
// lock.
boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> register_bridge(
    const ServerState& state, VisualAssetsHandoffPhase& phase, VisualAssetsBridgeRegistration registration) {
  // Text that is no URL and a URL that is not acceptable get different messages; both end the
  // registration before the slot or the phase is touched.
  switch (check_service_url(registration.url)) {
    case ServiceUrlCheck::not_a_url:
      co_return std::unexpected(bridge_url_invalid());
    case ServiceUrlCheck::not_acceptable:
      co_return std::unexpected(registration_invalid());
    case ServiceUrlCheck::accepted:
      break;
  }
  // Zero is no usable generation, and a short token is refused with the same answer, which does
  // not say which of the two was wrong.
  if (registration.generation == 0 || registration.token.size() < shortest_service_token) {
    co_return std::unexpected(registration_invalid());
  }

  const auto registered = registered_visual_assets_bridge(state);
  // Equal counts as stale: with generation 5 registered, 4 and 5 are refused and 6 goes on.
  // Checked before the hand-off, so a stale caller never sets one off.
  if (registered && registered->generation >= registration.generation) co_return std::unexpected(generation_stale());
  // The first registration has nobody to hand off from.
  if (registered) {
    // A failed hand-off returns here, leaving the registered bridge in the slot.
    auto handed = co_await hand_off_visual_assets(state, phase, registration.generation);
    if (!handed) co_return std::unexpected(std::move(handed.error()));
  }

  {
    // The hand-off can suspend this coroutine, so the comparison is repeated under the slot's own
    // mutex, together with the write it protects. Nothing in this block awaits, so the mutex is
    // never held across a suspension.
    auto& slot = *state.visual_assets.bridge_slot;
    std::lock_guard lock(slot.mutex);
    if (slot.bridge && slot.bridge->generation >= registration.generation) {
      co_return std::unexpected(generation_stale());
    }
    slot.bridge = VisualAssetsBridge{.url = without_trailing_slashes(std::move(registration.url)),
                                     .token = std::move(registration.token),
                                     .generation = registration.generation};
  }
  // Cleared only once the new bridge is in the slot; an error return above leaves both flags as
  // they were at that point.
  phase.recovery_required = false;
  phase.authority_moved = false;
  co_return registration.generation;
}

ApiError import_bridge_restarted() {
  return ApiError::conflict("visual_assets_bridge_restarted",
                            "Visual-assets authority changed while validating imported content.");
}

// A project scope still carries the thread's id, so the service gets both; without a project the
// thread alone is the scope.
nlohmann::json import_scope(const ValidateVisualAssetImportRequest& request) {
  if (request.project_id) {
    return {{"kind", "project"}, {"projectId", request.project_id->value()}, {"threadId", request.thread_id.value()}};
  }
  return {{"kind", "thread"}, {"threadId", request.thread_id.value()}};
}

}  // namespace

boost::asio::awaitable<http::Response> register_visual_assets_bridge(ServerState state, http::Request& request) {
  auto body = http::read_json_body<VisualAssetsBridgeRegistration>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // Held until the answer is built: registrations run one at a time, and
  // never beside a capability mint.
  auto handoff = state.visual_assets.handoff;
  auto held = co_await handoff->mutex.lock();
  auto registered = co_await register_bridge(state, handoff->phase, std::move(*body));
  if (!registered) co_return registered.error().response();
  co_return http::Response::json_text(200, json::write_text(VisualAssetsBridgeAnswer{.generation = *registered}));
}

// Forwards the caller's operation under the authority of its session. The call with three
// arguments picks another overload, which does the forwarding; this one only translates between
// HTTP and that call.
boost::asio::awaitable<http::Response> visual_assets_operation(ServerState state, http::Request& request) {
  auto body = http::read_json_body<VisualAssetsOperationRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  auto result = co_await visual_assets_operation(state, session, std::move(body->operation));
  if (!result) co_return result.error().response();
  // The service's answers may carry image bytes.
  co_return with_image_headers(http::Response::json(200, *result), carries_svg(*result));
}

// The scope an icon call without one of its own addresses, after the same
// session and authority checks.
boost::asio::awaitable<http::Response> visual_assets_scope(ServerState state, http::Request& request) {
  // No scope is passed in, so the helper falls back to the default one.
  auto scope = co_await icon_scope(state, request, std::nullopt);
  if (!scope) co_return scope.error().response();
  co_return http::Response::json(200, nlohmann::json::object({{"scope", std::move(*scope)}}));
}

boost::asio::awaitable<http::Response> validate_visual_asset_import(ServerState state, http::Request& request) {
  auto body = http::read_json_body<ValidateVisualAssetImportRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // The generation seen here goes into the envelope and is compared again once the reply is in.
  const auto bridge = registered_visual_assets_bridge(state);
  if (!bridge) co_return ApiError::visual_assets_unavailable().response();
  // The content is moved into the envelope, so the body's own copy must not be used after this.
  const nlohmann::json envelope{
      {"authority", {{"kind", "control"}, {"scope", import_scope(*body)}}},
      {"generation", bridge->generation},
      {"operation", {{"content", std::move(body->content)}, {"kind", "validate-import-content"}}},
      {"version", 1},
  };
  auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
  if (!reply) co_return ApiError::visual_assets_unavailable().response();

  // Taken only now, so the call itself never holds up a replacement; but
  // the final check cannot slip between a replacement's steps.
  auto handoff = state.visual_assets.handoff;
  auto held = co_await handoff->mutex.lock();
  const auto now = registered_visual_assets_bridge(state);
  // Even a successful reply is dropped when the bridge changed: sent under generation 4, with 5
  // registered during the wait, the caller gets a conflict.
  if (!now || now->generation != bridge->generation) co_return import_bridge_restarted().response();

  // A refusal by the service reaches the caller with the service's own status and text.
  if (!reply->success()) {
    co_return ApiError::relayed(static_cast<std::uint16_t>(reply->status), std::move(reply->text)).response();
  }
  const auto& answer = *reply->body;
  const auto result = answer.find("result");
  // The lookup also finds nothing when the answer is not a JSON object, so both cases count as the
  // service being unavailable.
  if (result == answer.end()) co_return ApiError::visual_assets_unavailable().response();
  co_return with_image_headers(http::Response::json(200, *result), carries_svg(*result));
}

}  // namespace vostrek::graph_server
