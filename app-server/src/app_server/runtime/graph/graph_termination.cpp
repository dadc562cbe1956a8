/*
 * Ends an interaction's graph completion so that a repeat under the same operation key gets the
 * first receipt back. The stop and fail entry points only build a transition; the shared routine
 * reads the completion's state, works out the revision the transition belongs to, digests both and
 * asks for a receipt under key and digest. Only an active completion without a receipt gets a new
 * transition. The order matters: the digest needs the revision, and landing before the lookup
 * could end the completion twice.
 */
#include "app_server/runtime/graph/graph_termination.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"
#include "support/json/shape.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

// The null test comes first, so a missing client answers false instead of being dereferenced.
bool stop_runs_available(const RuntimeClient* client) {
  return client != nullptr && client->temporal_features.schema_read && client->temporal_features.root_current_write;
}

namespace graph_termination {
namespace {

// The tail is appended as it is and has to bring its own leading slash, as in "/current/receipts".
std::string interaction_path(graph::NodeId interaction, std::string_view tail) {
  std::string path = "api/control/interactions/" + interaction.to_string();
  path += tail;
  return path;
}

// The receipt of an earlier transition under this key, when there is one.
struct ReceiptLookup {
  std::string operation_key;
  std::string request_digest;
};

// The transition itself, held as the generic value it has always been sent
// as.
struct TransitionLanding {
  std::uint64_t expected_revision = 0;
  std::string operation_key;
  nlohmann::json transition;
};

}  // namespace
}  // namespace graph_termination
}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::graph_termination::ReceiptLookup> {
  using T = app_server::runtime::graph_termination::ReceiptLookup;
  static constexpr std::string_view name = "ReceiptLookup";
  static constexpr auto members = json::members(json::required("operationKey", &T::operation_key),
                                                json::required("requestDigest", &T::request_digest));
};

template <>
struct Shape<app_server::runtime::graph_termination::TransitionLanding> {
  using T = app_server::runtime::graph_termination::TransitionLanding;
  static constexpr std::string_view name = "TransitionLanding";
  static constexpr auto members =
      json::members(json::required("expectedRevision", &T::expected_revision),
                    json::required("operationKey", &T::operation_key), json::required("transition", &T::transition));
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

// The error of a failed read reaches the caller unchanged, which `terminate_graph_completion`
// passes on before it sends anything.
RuntimeTask<graph::CompletionState> completion_current(const RuntimeClient& client, graph::NodeId interaction) {
  auto path = graph_termination::interaction_path(interaction, "/current");
  VOSTREK_CO_TRY(answer, client.request({.path = std::move(path)}));
  co_return read_answer<graph::CompletionState>(*answer);
}

// Key, reason and kind of transition have to stay the same across repeats: the receipt is looked
// up by key and by a digest that covers the transition.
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
    // Stops before the subtraction below, where revision 0 minus 1 would wrap to the largest
    // unsigned value.
    co_return std::unexpected(
        RuntimeError::protocol("terminal completion " + interaction.to_string() + " has no transition revision"));
  }
  // With the head at 7, an active completion expects 7. Once that transition has landed and moved
  // the head to 8, a repeat sees a terminal completion and computes 8 - 1 = 7, so both calls
  // produce the same digest.
  const std::uint64_t expected_revision = active ? state->head_revision : state->head_revision - 1;

  auto digest = graph::current_transition_request_digest(expected_revision, transition);
  if (!digest) co_return std::unexpected(RuntimeError::protocol(digest.error().display()));

  // The key is copied here because the landing below still needs it and moves it away.
  const graph_termination::ReceiptLookup lookup{operation_key, *digest};
  auto receipt_path = graph_termination::interaction_path(interaction, "/current/receipts");
  auto looking = client.request({.method = "POST", .path = std::move(receipt_path)}, lookup);
  auto receipt = co_await std::move(looking);
  // A receipt settles the call whether the completion is active or terminal, and no transition is
  // sent.
  if (receipt) co_return read_answer<graph::CurrentTransitionReceipt>(*receipt);
  // Only a 404 means that no receipt exists. Any other failure leaves that question open, so it
  // goes to the caller instead of leading to a second landing.
  if (receipt.error().remote_status() != 404) co_return std::unexpected(std::move(receipt.error()));
  // Terminal without a receipt for this key and digest means something other than this exact
  // transition ended the completion, so it is reported rather than taken as success.
  if (!active) {
    co_return std::unexpected(RuntimeError::protocol("completion " + interaction.to_string() +
                                                     " is already terminal without the expected failure receipt"));
  }

  // Only an active completion gets here, so the head revision equals `expected_revision` and the
  // body agrees with the digest just looked up. It is the revision read at the start; the state is
  // not read again.
  const graph_termination::TransitionLanding landing{state->head_revision, std::move(operation_key),
                                                     json::to_value(transition)};
  auto transition_path = graph_termination::interaction_path(interaction, "/current/transitions");
  VOSTREK_CO_TRY(landed, client.request({.method = "POST", .path = std::move(transition_path)}, landing));
  co_return read_answer<graph::CurrentTransitionReceipt>(*landed);
}

RuntimeTask<graph::CurrentTransitionReceipt> stop_graph_completion(const RuntimeClient& client,
                                                                   graph::NodeId interaction,
                                                                   std::string operation_key) {
  // The fixed reason keeps the digest of a repeated stop equal to the first one's.
  graph::CurrentTransition stop = graph::current_transition::Stop{std::string(stop_reason_cancelled_by_user)};
  co_return co_await terminate_graph_completion(client, interaction, std::move(operation_key), std::move(stop));
}

RuntimeTask<graph::CurrentTransitionReceipt> fail_graph_completion(const RuntimeClient& client,
                                                                   graph::NodeId interaction, std::string operation_key,
                                                                   std::string reason) {
  // The reason is part of the digest, so a repeat with another wording does not find the first
  // receipt.
  graph::CurrentTransition fail = graph::current_transition::Fail{std::move(reason)};
  co_return co_await terminate_graph_completion(client, interaction, std::move(operation_key), std::move(fail));
}

}  // namespace vostrek::app_server::runtime
