/*
 * Gathers into one JSON answer how an interaction came about. Four graph reads and the taking of a
 * writer run one after another; their results are combined once all have succeeded, so no partial
 * answer is sent. A missing lease, durable invocation or identity is not a failure: those reads
 * succeed with an empty optional, which becomes null in the answer.
 */
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/reads/interaction_metadata.h"
#include "graph/reads/interaction.h"
#include "graph/reads/invocations.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/interaction_reads/interaction_reads.h"
#include "support/http/extract.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

namespace {

// An absent text keeps its key in the answer, with null as the value; an empty string stays an
// empty string.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

boost::asio::awaitable<http::Response> interaction_metadata(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  const auto node = graph::NodeId::unchecked(*id);

  // Each step on its own connection, in this order; the first refusal ends
  // the request (the writer's step may already have created the scope).
  auto lease = co_await graph::reads::interaction_invocation(state.database, node);
  if (!lease) co_return ApiError::from(lease.error()).response();
  auto identity = co_await graph::reads::interaction_input_identity(state.database, node);
  if (!identity) co_return ApiError::from(identity.error()).response();
  auto durable = co_await graph::reads::durable_invocation(state.database, node);
  if (!durable) co_return ApiError::from(durable.error()).response();
  auto writer = co_await control_writer(state, node);
  if (!writer) co_return writer.error().response();
  // The input is read only to learn whether it has a completion contract.
  auto input = co_await graph::reads::interaction_input(*writer);
  if (!input) co_return ApiError::from(input.error()).response();

  // A durable invocation names the call that made the child, whatever lease
  // the node also carries.
  nlohmann::json invocation = nullptr;
  // With a durable invocation from source 5, action 9 and a lease from source 3, the answer names
  // 5 and 9. With neither, invocation stays null.
  if (*durable) {
    invocation = json::to_value(graph::InteractionInvocation{
        .source_interaction_node_id = (*durable)->source_completion_id,
        .source_action_id = (*durable)->source_action_id,
    });
  } else if (*lease) {
    invocation = json::to_value(**lease);
  }
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;
  if (*identity) {
    input_identity = (*identity)->identity;
    input_digest = (*identity)->digest;
  }
  nlohmann::json answer = nlohmann::json::object();
  // The null is written as a JSON value because both arms of the conditional need a common type.
  answer["durableInvocation"] = *durable ? graph::to_value(**durable) : nlohmann::json(nullptr);
  answer["hasCompletionContract"] = input->completion_contract.has_value();
  answer["inputDigest"] = text_or_null(input_digest);
  answer["inputIdentity"] = text_or_null(input_identity);
  answer["invocation"] = std::move(invocation);
  answer["nodeId"] = node.value();
  co_return http::Response::json(200, answer);
}

}  // namespace vostrek::graph_server
