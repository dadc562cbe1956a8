#include "graph_server/routes/capabilities/capabilities.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph_server/api/caller.h"
#include "graph_server/routes/capabilities/capability_records.h"
#include "graph/completion/authority.h"
#include "graph/completion/initialization.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/session_map.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "graph_server/visual_assets/exchange.h"
#include "graph_server/visual_assets/handoff.h"
#include "support/http/extract.h"
#include "support/http/limits.h"
#include "support/json/record.h"
#include "support/text/random_token.h"

namespace vostrek::graph_server {

namespace {

std::string revocation_barrier_id(graph::NodeId interaction) {
  return fmt::format("explicit-revoke-{}", interaction.value());
}

// Lifts a revocation's pause, then answers `failure`; a failed resume is
// the answer instead. The caller holds the gate.
boost::asio::awaitable<http::Response> resume_then_answer(const ServerState& state, AssetGate& gate,
                                                          graph::NodeId interaction, const std::string& barrier,
                                                          ApiError failure) {
  const auto resume = resume_operation(gate.generation, barrier);
  auto resumed = co_await visual_assets_lifecycle(state, interaction, resume);
  if (!resumed) co_return resumed.error().response();
  gate.generation = *resumed;
  co_return failure.response();
}

ApiError stale_capability() { return ApiError::conflict("stale_capability", "Capability changed during activation."); }

}  // namespace

std::string generate_graph_token() { return text::random_uuid_v4(); }

boost::asio::awaitable<std::expected<std::string, ApiError>> mint_capability_with_profile(
    const ServerState& state, std::optional<std::string> requested, graph::NodeId interaction,
    GraphCapabilityProfile profile) {
  // Held to the end: mints are serialised with each other and with
  // replacements of the visual-assets service.
  auto handoff = state.visual_assets.handoff;
  auto handoff_guard = co_await handoff->mutex.lock();
  if (handoff->phase.recovery_required) co_return std::unexpected(visual_assets_handoff_recovery_required());

  std::string token = requested ? std::move(*requested) : generate_graph_token();
  if (token.empty()) co_return std::unexpected(ApiError::invalid("graphToken must be non-empty"));
  // A token the edge would refuse in "Authorization: Bearer <token>" could
  // never be presented.
  if (token.size() > http::bearer_token_limit) {
    co_return std::unexpected(ApiError::from(graph::GraphError::validation(
        "invalid_request", "graphToken",
        fmt::format("graphToken must contain at most {} bytes", http::bearer_token_limit))));
  }

  if (const auto bound = state.capabilities.sessions->find(token)) {
    if (bound->interaction == interaction && bound->profile == profile) co_return token;
    co_return std::unexpected(ApiError::conflict(
        "capability_token_conflict", "graphToken is already bound to a different interaction or capability profile"));
  }

  auto gate = completion_asset_gate(state, interaction);
  auto gate_guard = co_await gate->mutex.lock();

  auto epoch = co_await graph::activate_completion_authority(state.database, interaction);
  if (!epoch) co_return std::unexpected(ApiError::from(epoch.error()));

  // The raised epoch already makes them stale; dropping them makes the
  // graph check refuse them too.
  state.capabilities.sessions->drop_interaction(interaction);

  const auto activate = activate_operation(*epoch);
  auto generation = co_await visual_assets_lifecycle(state, interaction, activate);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  gate->generation = *generation;

  state.capabilities.sessions->bind(
      token, RuntimeAuthority{.interaction = interaction, .authority_epoch = *epoch, .profile = profile});
  co_return token;
}

boost::asio::awaitable<http::Response> remint_capability(ServerState state, http::Request& request) {
  auto body = http::read_json_body<RemintCapabilityRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // Creates the completion scope when the interaction has none yet.
  if (auto scope = co_await graph::ensure_completion_scope(state.database, body->node); !scope) {
    co_return ApiError::from(scope.error()).response();
  }
  auto token = co_await mint_capability_with_profile(state, std::move(body->graph_token), body->node, body->profile);
  if (!token) co_return token.error().response();

  // A concurrent mint or revocation may have taken it away already.
  const auto bound = state.capabilities.sessions->find(*token);
  if (!bound || bound->interaction != body->node) co_return stale_capability().response();
  const RemintCapabilityResponse answer{.graph_token = std::move(*token), .authority_epoch = bound->authority_epoch};
  co_return http::Response::json_text(200, json::write_text(answer));
}

boost::asio::awaitable<http::Response> revoke_capability(ServerState state, http::Request& request) {
  auto body = http::read_json_body<RevokeCapabilityRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  if (body->graph_token.has_value() == body->node.has_value()) {
    co_return ApiError::invalid("provide exactly one of graphToken or nodeId").response();
  }
  std::optional<graph::NodeId> interaction;
  if (body->graph_token) {
    if (const auto bound = state.capabilities.sessions->find(*body->graph_token)) interaction = bound->interaction;
  } else if (state.capabilities.sessions->has_interaction(*body->node)) {
    interaction = *body->node;
  }
  if (!interaction) {
    co_return http::Response::json_text(200, json::write_text(RevokeCapabilityResponse{}));
  }

  auto gate = completion_asset_gate(state, *interaction);
  auto gate_guard = co_await gate->mutex.lock();
  const std::string barrier = revocation_barrier_id(*interaction);

  const auto pause = pause_operation(gate->generation, barrier, /*revocation_takeover=*/true);
  auto paused = co_await visual_assets_lifecycle(state, *interaction, pause);
  if (!paused) co_return paused.error().response();
  gate->generation = *paused;

  // A cut-over the store refuses changed nothing, so the pause is lifted
  // before the refusal is answered.
  auto cutover = co_await graph::cutover_completion_authority(state.database, *interaction);
  if (!cutover) {
    auto answer = co_await resume_then_answer(state, *gate, *interaction, barrier, ApiError::from(cutover.error()));
    co_return answer;
  }

  // From here the authority is over (its epoch moved): a resume would tell
  // the service otherwise, so a failed finalize-revoke leaves the pause in
  // force and the tokens bound, for a repeated revocation to finish.
  const auto finalize = finalize_revoke_operation(gate->generation, barrier);
  auto finalized = co_await visual_assets_lifecycle(state, *interaction, finalize);
  if (!finalized) co_return finalized.error().response();
  gate->generation = *finalized;

  const auto count = state.capabilities.sessions->drop_interaction(*interaction);
  state.previews.drafts->forget(*interaction);
  const RevokeCapabilityResponse answer{.revoked = count > 0, .revoked_count = count};
  co_return http::Response::json_text(200, json::write_text(answer));
}

}  // namespace vostrek::graph_server
