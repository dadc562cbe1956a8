#pragma once
// The accepted graph of a set of conversation roots in one consistent read
// ("api/control/accepted-closures"), with the invocation inventory the
// graph server vouches for: the durable invocations reached from the
// roots, the input actions bound to them and the single-call invoke
// actions already used. The checks here make sure the answer is the one
// asked for: one closure per root in order, the inventory present where a
// caller relies on it, and the used-up actions reported consistently.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::runtime {

// The graph server answers at most this many roots; the limit grows with
// each root up to it.
inline constexpr std::size_t accepted_closures_root_limit = 10000;

// `per_root` for each root (at most `accepted_closures_root_limit`
// counted), `per_root` once for none.
RuntimeDuration accepted_closures_timeout(RuntimeDuration per_root, std::size_t roots);

// The answer read member by member against the roots it was asked for.
// With `inventory_required`, "invocations" must be there; without it, only
// when a closure declares reusable invocations.
[[nodiscard]] RuntimeResult<graph::ConversationGraphSnapshot> read_conversation_graph_snapshot(
    const nlohmann::json& answer, std::span<const graph::NodeId> roots, bool inventory_required);

// Both exhausted lists present, as long as each other, the ids distinct
// and the same set as the sources' ids; else `Configuration` "Runtime
// omitted authoritative single-call occupancy".
[[nodiscard]] RuntimeResult<void> check_single_call_occupancy(const graph::ConversationGraphSnapshot& snapshot);

// True when the root's closure is accepted and none of the inventory's
// invocations is the root's call of `action` (any action when none) under
// `invocation_key`.
bool invocation_absent_from(const graph::ConversationGraphSnapshot& snapshot, graph::NodeId source_completion,
                            std::optional<graph::ActionId> action, std::string_view invocation_key);

// POST "api/control/accepted-closures" {"interactionNodeIds"} with the
// graph control token and the limit of `accepted_closures_timeout`.
[[nodiscard]] RuntimeTask<graph::ConversationGraphSnapshot> conversation_graph_snapshot_with_inventory(
    const RuntimeClient& client, std::vector<graph::NodeId> roots, bool inventory_required);

// The snapshot with the inventory required and its single-call occupancy
// checked.
[[nodiscard]] RuntimeTask<graph::ConversationGraphSnapshot> local_invocation_inventory(
    const RuntimeClient& client, std::vector<graph::NodeId> roots);
[[nodiscard]] TimedTask<graph::ConversationGraphSnapshot> local_invocation_inventory_within(
    const RuntimeClient& client, std::vector<graph::NodeId> roots, ReadDeadline deadline);

// Whether the graph records no durable invocation of the action under the
// key for the source completion; false too when the source has no
// accepted closure (nothing can be said).
[[nodiscard]] RuntimeTask<bool> native_invocation_absent(const RuntimeClient& client, graph::NodeId source_completion,
                                                         std::optional<graph::ActionId> source_action,
                                                         std::string invocation_key);

}  // namespace vostrek::app_server::runtime
