#pragma once
// Calls to the registered visual-assets service. Every call is one POST of
// one envelope {"assetGeneration"?, "authority", "generation", "operation",
// "version"} to "<url>/visual-assets/operations" with the service's bearer
// token, limited to ServerState::VisualAssets::timeout. The callers copy
// the service out of the bridge slot first and decide what its answer
// means: the operations route passes it on, the lifecycle reads the new
// asset generation out of it.
//
//   auto bridge = registered_visual_assets_bridge(state);
//   if (!bridge) ... answer unavailable ...
//   auto envelope = completion_envelope(*bridge, gate->generation, interaction, interaction_scope(scope), operation);
//   auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/model/ids.h"
#include "graph_server/api/api_error.h"
#include "graph_server/state/bridge_slot.h"
#include "graph_server/state/runtime_authority.h"

namespace vostrek::graph {
struct InteractionScope;
}

namespace vostrek::graph_server {

struct ServerState;
struct VisualAssetsBridge;

// The registered service, copied out of the bridge slot; none before the
// first registration.
[[nodiscard]] std::optional<VisualAssetsBridge> registered_visual_assets_bridge(const ServerState& state);

// What the service answered: any status, with a body that reads as JSON.
struct VisualAssetsReply {
  unsigned status = 0;
  std::string text;                      // the body as it came
  std::shared_ptr<nlohmann::json> body;  // `text` read as JSON; never null

  bool success() const noexcept { return status >= 200 && status < 300; }
};

// Why no answer could be used. Every caller answers both alike today; they
// stay apart for the callers' own texts.
struct [[nodiscard]] VisualAssetsExchangeError {
  enum class Kind {
    transport,  // not delivered, no complete answer, or the time limit passed
    not_json,   // the answer's body is not JSON
  };
  Kind kind = Kind::transport;
  std::string detail;
};

// The one HTTP exchange with `bridge`.
[[nodiscard]] boost::asio::awaitable<std::expected<VisualAssetsReply, VisualAssetsExchangeError>>
exchange_visual_assets(const ServerState& state, const VisualAssetsBridge& bridge, const nlohmann::json& envelope);

// {"kind":"project","projectId","threadId"} for an interaction in a
// project, else {"kind":"thread","threadId"}.
[[nodiscard]] nlohmann::json interaction_scope(const graph::InteractionScope& scope);

// An envelope on the completion authority of `interaction`, at the asset
// generation its gate holds.
[[nodiscard]] nlohmann::json completion_envelope(const VisualAssetsBridge& bridge, std::uint64_t asset_generation,
                                                 graph::NodeId interaction, nlohmann::json scope,
                                                 nlohmann::json operation);

// A lifecycle envelope: no asset generation, no scope.
[[nodiscard]] nlohmann::json lifecycle_envelope(const VisualAssetsBridge& bridge, graph::NodeId interaction,
                                                nlohmann::json operation);

// Sends one lifecycle operation ("activate", "pause", "resume",
// "finalize-revoke") of the interaction and answers its new asset
// generation. The caller holds the interaction's gate and stores the
// result in it. With no service registered nothing is sent: the result is
// the operation's "expectedGeneration", else its "assetGeneration", when
// that is a non-negative integer, else 1. Every failure is 503
// "visual_assets_unavailable".
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> visual_assets_lifecycle(
    const ServerState& state, graph::NodeId interaction, const nlohmann::json& operation);

// Lifecycle operations, members in name order.
[[nodiscard]] nlohmann::json activate_operation(std::uint64_t completion_epoch);
[[nodiscard]] nlohmann::json pause_operation(std::uint64_t expected_generation, const std::string& barrier_id,
                                             bool revocation_takeover = false);
[[nodiscard]] nlohmann::json resume_operation(std::uint64_t asset_generation, const std::string& barrier_id);
[[nodiscard]] nlohmann::json finalize_revoke_operation(std::uint64_t asset_generation, const std::string& barrier_id);

// One agent operation under the token's authority, as the operations route
// runs it (icon discovery and inspection run it with operations they
// build): takes the interaction's asset gate for the whole exchange, checks
// the authority before and after, the operation's kind and scope, and that
// the service was not replaced meanwhile. Answers the service's "result";
// a refusal of the service comes back as an ApiError that carries the
// service's status and body unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> visual_assets_operation(
    const ServerState& state, const RuntimeAuthority& authority, nlohmann::json operation);

}  // namespace vostrek::graph_server
