#pragma once
// Handing a prepared interaction to its harness session and waiting while
// the harness runs the agent to its end. Whatever the outcome, the run's
// graph capability is revoked afterwards, so the agent can no longer write
// to the graph.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"
#include "support/async/awaitable_fwd.h"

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
async::Awaitable<std::expected<RuntimeCompletion, RuntimeError>> complete_prepared(
    const RuntimeClient& client, PreparedInteraction prepared, const InteractionPreparationRequest& request,
    std::optional<CompletionBroker> broker);

// A completion call running on its own, for a caller that awaits it beside
// other work and, once it asked the harness to cancel, bounds the rest of
// the wait. Waiting sends nothing; a wait that runs out leaves the call
// going, and its graph token is still revoked when it ends.
class InFlightCompletion {
 public:
  using Result = std::expected<RuntimeCompletion, RuntimeError>;
  struct State;

  // The request is read before this returns; the call then owns all it
  // needs. A refused agent-authored completion is the result at once.
  static async::Awaitable<InFlightCompletion> start(const RuntimeClient& client, PreparedInteraction prepared,
                                                    const InteractionPreparationRequest& request,
                                                    std::optional<CompletionBroker> broker);

  // The result, or none when `limit` passed first.
  async::Awaitable<std::optional<Result>> wait_for(std::chrono::milliseconds limit) const;
  async::Awaitable<Result> wait() const;

 private:
  explicit InFlightCompletion(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vostrek::app_server::runtime
