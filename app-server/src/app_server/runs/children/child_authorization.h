#pragma once
// Whether a completion named by a callback route is a recursive child of
// the calling execution's interaction: the graph server knows it as
// prepared from that interaction's node, the product database holds the
// matching authoritative invocation, an agent made it, and its result is
// bound to that very node. Nothing is written.
#include <cstdint>

#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/runs/children/completion_broker.h"
#include "app_server/runs/run_error.h"
#include "app_server/runs/run_road.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// The invocation with its result interaction, or the refusal.
[[nodiscard]] async::Awaitable<RunResult<product::InvocationWithResult>> authorize_child_completion(
    const RunRoad& road, const CompletionBrokerGrant& grant, std::int64_t completion_id);

namespace child_refusal {
inline constexpr std::string_view runtime_unavailable = "Pellinorvaste runtime is unavailable";
inline constexpr std::string_view user_owned_code = "invocation_owned_by_user";
}  // namespace child_refusal

}  // namespace vostrek::app_server::runs
