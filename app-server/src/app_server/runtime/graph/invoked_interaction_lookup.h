#pragma once
// Finding the interaction node that an invoked action created, by asking
// the graph server to create it again: the same request meets the graph
// server's idempotency and is answered with the existing node.
//
//   auto found = co_await runtime::locate_invoked_interaction(client, lookup);
#include <cstdint>
#include <optional>
#include <string>

#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::runtime {

// What the creation of an invoked child carried.
struct InvokedInteractionLookup {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;
  std::string text;
  PreparedInvocation invocation;
};

// POST "api/control/interactions" {"invocation", "mintCapability": false,
// "projectId", "text", "threadId"} under the bounded retry, expecting 200.
// An answer that carries a graph token is a capability nobody will use: it
// is revoked (a failed revocation is the answer) and the lookup fails with
// the Protocol error "graph server minted a capability for an interaction
// lookup". Otherwise the answer's node id.
[[nodiscard]] RuntimeTask<graph::NodeId> locate_invoked_interaction(const RuntimeClient& client,
                                                                    InvokedInteractionLookup lookup);

}  // namespace vostrek::app_server::runtime
