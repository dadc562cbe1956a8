#pragma once
// Replacing a registered visual-assets service. Every interaction with a
// live graph token is paused at the old service under its asset gate, its
// completion authority is cut over, and its tokens, gate and draft
// previews are dropped; only then may the new service be installed.
// Until an authority has moved, a failed pause or cut-over lifts every
// pause made so far before it is answered; after that the pauses stay
// until a registration completes. Once the cut-over has begun the
// recovery-required flag stays set until a later registration gets
// through.
#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "graph_server/api/api_error.h"

namespace vostrek::graph_server {

struct ServerState;
struct VisualAssetsHandoffPhase;

// The 503 of a replacement that was neither completed nor undone; answered
// by registrations and by capability minting while the flag is set.
ApiError visual_assets_handoff_recovery_required();

// The hand-off from the registered service to the one of
// `new_generation`. The caller holds the hand-off lock (whose `phase` it
// passes) and installs the new service after a success.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> hand_off_visual_assets(
    const ServerState& state, VisualAssetsHandoffPhase& phase, std::uint64_t new_generation);

}  // namespace vostrek::graph_server
