#pragma once
// Ending an interaction's graph completion with a stop or a fail, repeatable
// under one operation key: a repeat finds the receipt of the transition that
// already landed instead of landing a second one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "graph/model/current.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {

// The reason of every user stop.
inline constexpr std::string_view stop_reason_cancelled_by_user = "cancelled_by_user";

// Whether a run can be stopped at all: a runtime client, and a graph server
// that said at start-up it reads the schema and writes root currents. The
// capabilities' "stopRuns" and the stop route ask this one question.
bool stop_runs_available(const RuntimeClient* client);

// GET "api/control/interactions/{id}/current".
async::Awaitable<std::expected<graph::CompletionState, RuntimeError>> completion_current(const RuntimeClient& client,
                                                                                         graph::NodeId interaction);

// Reads the state, looks the key's receipt up on the revision the transition
// belongs to and lands the transition only when the completion is active and
// no receipt exists. No retry inside; the caller repeats with the same key.
async::Awaitable<std::expected<graph::CurrentTransitionReceipt, RuntimeError>> terminate_graph_completion(
    const RuntimeClient& client, graph::NodeId interaction, std::string operation_key,
    graph::CurrentTransition transition);

async::Awaitable<std::expected<graph::CurrentTransitionReceipt, RuntimeError>> stop_graph_completion(
    const RuntimeClient& client, graph::NodeId interaction, std::string operation_key);

// The reason goes through unchanged, even empty: refusing it is the graph
// server's call.
async::Awaitable<std::expected<graph::CurrentTransitionReceipt, RuntimeError>> fail_graph_completion(
    const RuntimeClient& client, graph::NodeId interaction, std::string operation_key, std::string reason);

}  // namespace vostrek::app_server::runtime
