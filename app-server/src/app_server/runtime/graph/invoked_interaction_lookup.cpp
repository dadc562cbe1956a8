/*
 * Asks the graph server for an interaction node by sending its creation request, and returns the
 * node's id. The answer passes three gates in turn: it must be readable, carry no capability token
 * and hold a valid node id. A token is dealt with before the id is looked at, so it is revoked
 * even when the id would be refused.
 */
#include "app_server/runtime/graph/invoked_interaction_lookup.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/graph/request_bodies.h"
#include "support/async/co_try.h"
#include "support/json/read_error.h"

namespace vostrek::app_server::runtime {

namespace {
constexpr std::string_view lookup_phase = "graph interaction lookup";
}  // namespace

RuntimeTask<graph::NodeId> locate_invoked_interaction(const RuntimeClient& client, InvokedInteractionLookup lookup) {
  InteractionLookup body{.invocation = lookup.invocation,
                         .mint_capability = false,
                         .project_id = lookup.project_id,
                         .text = std::move(lookup.text),
                         .thread_id = lookup.thread_id};
  // The retry may send the same body more than once, which relies on the server answering a
  // repeated creation with the existing node.
  RuntimeEndpoint endpoint{.method = "POST",
                           .path = "api/control/interactions",
                           .retry = RuntimeRetry::idempotent,
                           .deadline = RuntimeDeadline::per_attempt(),
                           .phase = std::string(lookup_phase)};
  VOSTREK_CO_TRY(posted, client.request(std::move(endpoint), body));
  auto answer = read_answer<CreateInteractionResponse>(*posted);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->graph_token.empty()) {
    VOSTREK_CO_TRY(revoked, revoke_capability(client, answer->graph_token));
    co_return std::unexpected(RuntimeError::protocol("graph server minted a capability for an interaction lookup"));
  }
  auto node = graph::NodeId::from(answer->node.id);
  if (!node) {
    // An id that is not positive is reported like a failed JSON read, with the member's path.
    co_return std::unexpected(RuntimeError::json(
        json::ReadError{json::ReadError::Kind::data, graph::NodeId::positive_message(), "node.id", std::nullopt}));
  }
  co_return *node;
}

}  // namespace vostrek::app_server::runtime
