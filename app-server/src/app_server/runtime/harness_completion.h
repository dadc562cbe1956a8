#pragma once
// Handing a prepared interaction to its harness session and waiting while
// the harness runs the agent to its end. Whatever the outcome, the run's
// graph capability is revoked afterwards, so the agent can no longer write
// to the graph.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_server/runtime/harness_catalog.h"
#include "app_server/runtime/prepared_interaction.h"
#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::runtime {

struct RuntimeClient;
struct InteractionPreparationRequest;

// The app server's completion broker for agent-authored completion; the
// token is issued for this run only.
struct CompletionBroker {
  std::string url;
  std::string token;
};

struct RuntimeCompletion {
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string permission_profile_id;
  std::string effective_execution_digest;
  EffectivePermissionReceipt permission_receipt;
  CatalogJsonValue output;  // any value the harness gave, null included
  graph::NodeId graph_node_id;
};

inline constexpr std::string_view agent_authored_complete_refused =
    "harness configuration does not allow agent-authored Complete";

// Opens the session again (every call), then POST "sessions/{thread}/
// complete"; 200 expected with {"output"}. Neither request has a deadline.
// Every failure after the agent-authored check is a Completion error for
// the prepared node; a failed revocation is reported even when the harness
// answered.
boost::asio::awaitable<std::expected<RuntimeCompletion, RuntimeError>> complete_prepared(
    const RuntimeClient& client, PreparedInteraction prepared, const InteractionPreparationRequest& request,
    std::optional<CompletionBroker> broker);

}  // namespace vostrek::app_server::runtime
