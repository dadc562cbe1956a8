#pragma once
// Revoking graph capabilities on the graph server, one token or every token
// bound to a node, under the bounded retry of idempotent control calls.
#include <chrono>
#include <expected>
#include <string>

#include "app_server/runtime/runtime_client.h"
#include "graph/model/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {

// DELETE "api/control/capabilities"; at most four attempts, pausing 25, 50
// and 75 ms after a time-out, an undecodable answer or a transport failure.
// Any other failure (a refusal status among them) ends it at once.
async::Awaitable<std::expected<void, RuntimeError>> revoke_capability(const RuntimeClient& client,
                                                                      std::string graph_token);

async::Awaitable<std::expected<void, RuntimeError>> invalidate_node_capabilities(const RuntimeClient& client,
                                                                                 graph::NodeId node);

}  // namespace vostrek::app_server::runtime
