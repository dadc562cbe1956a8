/*
 * Takes a prepared interaction's graph token through its life: made locally, then bound on the
 * graph server or revoked. activate_prepared() posts the token with the node and capability
 * profile and, on success, puts the returned epoch in a cell that copies of the prepared
 * interaction share, where activated_authority_epoch() reads it. discard_prepared() revokes the
 * token instead. mint_capability() posts to the same endpoint without a token, so the server makes
 * one.
 */
#include "app_server/runtime/graph/prepared_interaction.h"

#include <boost/asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/personal_presentation_definitions.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/text/random_token.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

namespace activation_steps {

constexpr std::string_view activation_phase = "graph capability activation";

bool retried_activation_failure(const RuntimeError& error) {
  return error.get_if<RuntimeError::Timeout>() || error.get_if<RuntimeError::ResponseDecode>() ||
         error.get_if<RuntimeError::Http>();
}

// Both members written, whatever the catalog's own form leaves out.
nlohmann::json activation_profile(const GraphCapabilityProfile& profile) {
  return {{"search", json::to_value(profile.search)}, {"preview", json::to_value(profile.preview)}};
}

}  // namespace activation_steps

// The binding flag and schema version keep the struct's defaults, and the disclosure stays empty
// unless the authority is exactly "unrestricted".
EffectivePermissionReceipt EffectivePermissionReceipt::of(const permissions::PermissionProfile& profile) {
  EffectivePermissionReceipt receipt;
  receipt.authority = profile.authority;
  receipt.label = profile.label;
  receipt.permission_profile_id = profile.id;
  receipt.reviewer = profile.reviewer;
  receipt.unconfined_host_access = profile.authority == "unrestricted";
  if (receipt.unconfined_host_access) receipt.disclosure = std::string(unconfined_host_access_disclosure);
  return receipt;
}

bool PreparedInteraction::matches_model_selection(
    const std::optional<product::ExecutionModelSelection>& selection) const {
  return model_selection == selection;
}

// The acquire load pairs with the release store in activate_prepared().
std::uint64_t PreparedInteraction::activated_authority_epoch() const {
  return authority_epoch->load(std::memory_order_acquire);
}

std::string new_graph_token() { return text::random_uuid_v4(); }

std::string effective_permission_receipt_text(const EffectivePermissionReceipt& receipt) {
  return json::write_text(receipt);
}

nlohmann::json activation_request(const PreparedInteraction& prepared) {
  return {{"node", prepared.graph_node_id.value()},
          {"graphToken", prepared.graph_token},
          {"graphCapabilityProfile",
           activation_steps::activation_profile(prepared.harness_configuration.graph_capability_profile)}};
}

RuntimeTask<void> activate_prepared(const RuntimeClient& client, const PreparedInteraction& prepared) {
  // Written once; each attempt sends the same bytes.
  const RuntimeBody body = activation_request(prepared);
  // No end condition here: the attempt check below ends the loop, after the last try and before
  // any further pause. With four attempts and a 25 ms base the pauses are 25, 50 and 75 ms.
  for (int attempt = 1;; ++attempt) {
    auto posting = client.request({.method = "POST",
                                   .path = "api/control/capabilities",
                                   .deadline = RuntimeDeadline::per_attempt(),
                                   .phase = std::string(activation_steps::activation_phase)},
                                  body);
    auto answer = co_await std::move(posting);
    std::optional<RuntimeError> failure;
    if (!answer) {
      if (!activation_steps::retried_activation_failure(answer.error()))
        co_return std::unexpected(std::move(answer.error()));
      failure = std::move(answer.error());
    } else {
      auto bound = read_answer<RemintCapabilityResponse>(*answer);
      if (!bound) co_return std::unexpected(std::move(bound.error()));
      // A success answer alone isn't enough: the run holds the token it was prepared with, so the
      // server must confirm that very token before the epoch is stored.
      if (bound->graph_token == prepared.graph_token) {
        // The cell is reached through a shared pointer, so the store works on a const argument and
        // is seen by copies made earlier. An answer without an epoch stores 0.
        prepared.authority_epoch->store(bound->authority_epoch.value_or(0), std::memory_order_release);
        co_return RuntimeResult<void>{};
      }
      failure = RuntimeError::protocol("graph server returned a different prepared capability");
    }
    // Both ways of reaching this point have set the failure, so there is an error to return.
    if (attempt == RuntimeClient::retry_attempts) co_return std::unexpected(std::move(*failure));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, client.retry_pause * attempt);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
  }
}

RuntimeTask<void> discard_prepared(const RuntimeClient& client, PreparedInteraction prepared) {
  // Revoked whether or not it was activated: a cut-off activation may have
  // bound it without our knowing.
  const PreparedInteraction dropped = std::move(prepared);
  // The dropped interaction lives in this coroutine's frame, so its token outlasts the awaited
  // revocation.
  auto revoking = revoke_capability(client, dropped.graph_token);
  co_return co_await std::move(revoking);
}

RuntimeTask<RemintCapabilityResponse> mint_capability(const RuntimeClient& client, graph::NodeId node) {
  auto posting =
      client.request({.method = "POST", .path = "api/control/capabilities", .deadline = RuntimeDeadline::none()},
                     materialization_capability_request(node));
  VOSTREK_CO_TRY(answer, std::move(posting));
  // There is no prepared token to compare with here, so the answer is returned as read.
  co_return read_answer<RemintCapabilityResponse>(*answer);
}

}  // namespace vostrek::app_server::runtime
