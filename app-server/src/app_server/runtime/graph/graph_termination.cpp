#include "app_server/runtime/graph/graph_termination.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

namespace graph_termination {
namespace {

std::string interaction_path(graph::NodeId interaction, std::string_view tail) {
  std::string path = "api/control/interactions/" + interaction.to_string();
  path += tail;
  return path;
}

// A control POST with the request limit of the control reads.
RuntimeTask<nlohmann::json> control_post(const RuntimeClient& client, std::string path, nlohmann::json body) {
  auto url = client.graph_endpoint(path);
  if (!url) co_return std::unexpected(std::move(url.error()));
  RuntimeRequest request{.method = "POST",
                         .url = std::move(*url),
                         .token = client.graph_control_token,
                         .json_body = compact_json(body),
                         .timeout = client.request_timeout};
  co_return co_await client.send(std::move(request), 200);
}

}  // namespace
}  // namespace graph_termination

RuntimeTask<graph::CompletionState> completion_current(const RuntimeClient& client, graph::NodeId interaction) {
  auto path = graph_termination::interaction_path(interaction, "/current");
  auto answer = co_await client.control_get(std::move(path));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer<graph::CompletionState>(*answer);
}

RuntimeTask<graph::CurrentTransitionReceipt> terminate_graph_completion(const RuntimeClient& client,
                                                                        graph::NodeId interaction,
                                                                        std::string operation_key,
                                                                        graph::CurrentTransition transition) {
  auto state = co_await completion_current(client, interaction);
  if (!state) co_return std::unexpected(std::move(state.error()));

  const bool active = state->lifecycle == graph::CompletionLifecycle::active;
  // A terminal completion's own ending landed on the revision below its
  // head; that is the revision a transition of this key would carry.
  if (!active && state->head_revision == 0) {
    co_return std::unexpected(
        RuntimeError::protocol("terminal completion " + interaction.to_string() + " has no transition revision"));
  }
  const std::uint64_t expected_revision = active ? state->head_revision : state->head_revision - 1;

  auto digest = graph::current_transition_request_digest(expected_revision, transition);
  if (!digest) co_return std::unexpected(RuntimeError::protocol(digest.error().display()));

  nlohmann::json lookup{{"operationKey", operation_key}, {"requestDigest", *digest}};
  auto receipt_path = graph_termination::interaction_path(interaction, "/current/receipts");
  auto receipt = co_await graph_termination::control_post(client, std::move(receipt_path), std::move(lookup));
  if (receipt) co_return read_answer<graph::CurrentTransitionReceipt>(*receipt);
  if (receipt.error().remote_status() != 404) co_return std::unexpected(std::move(receipt.error()));
  if (!active) {
    co_return std::unexpected(RuntimeError::protocol("completion " + interaction.to_string() +
                                                     " is already terminal without the expected failure receipt"));
  }

  nlohmann::json landing{{"expectedRevision", state->head_revision},
                         {"operationKey", std::move(operation_key)},
                         {"transition", json::to_value(transition)}};
  auto transition_path = graph_termination::interaction_path(interaction, "/current/transitions");
  auto landed = co_await graph_termination::control_post(client, std::move(transition_path), std::move(landing));
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  co_return read_answer<graph::CurrentTransitionReceipt>(*landed);
}

RuntimeTask<graph::CurrentTransitionReceipt> stop_graph_completion(const RuntimeClient& client,
                                                                   graph::NodeId interaction,
                                                                   std::string operation_key) {
  graph::CurrentTransition stop = graph::current_transition::Stop{std::string(stop_reason_cancelled_by_user)};
  co_return co_await terminate_graph_completion(client, interaction, std::move(operation_key), std::move(stop));
}

RuntimeTask<graph::CurrentTransitionReceipt> fail_graph_completion(const RuntimeClient& client,
                                                                   graph::NodeId interaction, std::string operation_key,
                                                                   std::string reason) {
  graph::CurrentTransition fail = graph::current_transition::Fail{std::move(reason)};
  co_return co_await terminate_graph_completion(client, interaction, std::move(operation_key), std::move(fail));
}

}  // namespace vostrek::app_server::runtime
