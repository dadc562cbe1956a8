#include "graph_server/routes/capabilities/capabilities.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "graph_server/routes/capabilities/capability_records.h"
#include "graph/completion/authority.h"
#include "graph/completion/initialization.h"
#include "support/http/extract.h"
#include "support/http/limits.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

// ---- Call points of the visual-assets lifecycle ---------------------------
// The visual-assets bridge is not wired in yet: with no service registered
// every lifecycle operation leaves the interaction's asset generation as it
// is. Each function below is where the bridge's call goes; their callers
// already hold the gate.

boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> visual_assets_activate(
    const ServerState&, graph::NodeId, std::uint64_t asset_generation, std::uint64_t /*completion_epoch*/) {
  co_return asset_generation;
}

boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> visual_assets_pause_for_revocation(
    const ServerState&, graph::NodeId, std::uint64_t expected_generation, const std::string& /*barrier_id*/) {
  co_return expected_generation;
}

boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> visual_assets_finalize_revoke(
    const ServerState&, graph::NodeId, std::uint64_t asset_generation, const std::string& /*barrier_id*/) {
  co_return asset_generation;
}

void forget_draft_previews(const ServerState& state, graph::NodeId interaction) {
  state.previews.drafts->forget(interaction);
}

// ---------------------------------------------------------------------------

std::string revocation_barrier_id(graph::NodeId interaction) {
  return fmt::format("explicit-revoke-{}", interaction.value());
}

ApiError stale_capability() { return ApiError::conflict("stale_capability", "Capability changed during activation."); }

}  // namespace

std::string generate_graph_token() {
  std::array<unsigned char, 16> bytes{};
  // A failing system random source leaves no safe way to make a secret.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

ApiError visual_assets_handoff_recovery_required() {
  return ApiError::make(503, "visual_assets_bridge_recovery_required",
                        "Bridge replacement did not complete. The old bridge remains registered. Finish any pending "
                        "terminal or revoke operation, then retry this registration to recover the handoff.");
}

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

  auto generation = co_await visual_assets_activate(state, interaction, gate->generation, *epoch);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  gate->generation = *generation;

  state.capabilities.sessions->bind(
      token, RuntimeAuthority{.interaction = interaction, .authority_epoch = *epoch, .profile = profile});
  co_return token;
}

boost::asio::awaitable<http::Response> remint_capability(ServerState state, http::Request& request) {
  auto body = http::read_json_body<RemintCapabilityRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = authorize(state, request); !checked) co_return checked.error().response();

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
  if (auto checked = authorize(state, request); !checked) co_return checked.error().response();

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

  auto paused = co_await visual_assets_pause_for_revocation(state, *interaction, gate->generation, barrier);
  if (!paused) co_return paused.error().response();
  gate->generation = *paused;

  if (auto cutover = co_await graph::cutover_completion_authority(state.database, *interaction); !cutover) {
    co_return ApiError::from(cutover.error()).response();
  }

  auto finalized = co_await visual_assets_finalize_revoke(state, *interaction, gate->generation, barrier);
  if (!finalized) co_return finalized.error().response();
  gate->generation = *finalized;

  const auto count = state.capabilities.sessions->drop_interaction(*interaction);
  forget_draft_previews(state, *interaction);
  const RevokeCapabilityResponse answer{.revoked = count > 0, .revoked_count = count};
  co_return http::Response::json_text(200, json::write_text(answer));
}

}  // namespace vostrek::graph_server
