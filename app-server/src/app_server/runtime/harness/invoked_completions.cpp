/*
 * Builds the harness requests that start an invoked completion and then observe it. A start passes
 * its identifier and permission checks, becomes JSON text and is posted to the session of its
 * thread; the answer counts only if it names the node that was sent. An observation is one GET
 * that the harness may hold open, so its wait is meant to come from invoked_completion_wait_ms,
 * which stays below the client's observation window.
 */
#include "app_server/runtime/harness/invoked_completions.h"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"
#include "support/json/unwritable.h"

namespace vostrek::app_server::runtime {

namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::expected<std::string, RuntimeError> invoked_completion_start_body(const RuntimeClient& client,
                                                                       const InvokedCompletionStart& start) {
  nlohmann::json body = {
      {"capability",
       {{"url", without_trailing_slashes(client.graph_url.text)},
        {"token", start.graph_token},
        {"node", start.graph_node_id}}},
      {"origin",
       {{"kind", "invoke"}, {"sourceCompletionId", start.source_completion_id}, {"actionId", start.action_id}}},
      {"traceContext", {{"productInteractionId", start.product_interaction_id}}},
  };
  // From here on an unset option leaves its member out of the body altogether; it is not written
  // as null.
  if (start.personal_presentation_version_id) {
    body["personalPresentationVersionId"] = *start.personal_presentation_version_id;
  }
  if (start.personal_presentation_version_key) {
    body["personalPresentationVersionKey"] = *start.personal_presentation_version_key;
  }
  if (start.model) body["model"] = *start.model;
  if (start.harness_policy) body["harnessPolicy"] = *start.harness_policy;
  if (start.completion_broker) body["completionBroker"] = *start.completion_broker;
  if (start.model_plan) body["modelPlan"] = *start.model_plan;
  if (start.execution_lease_id) body["executionLeaseId"] = *start.execution_lease_id;
  if (start.attempt_admission_id) body["attemptAdmissionId"] = *start.attempt_admission_id;
  // Checked once all the optional values are in, since model, policy, broker and plan are
  // arbitrary JSON from the caller. A fault ends the start here, before compact_json has to write
  // the body.
  if (auto fault = json::unwritable_reason(body)) {
    return std::unexpected(RuntimeError::response_decode("invoked completion start is not JSON: " + *fault));
  }
  return compact_json(body);
}

boost::asio::awaitable<std::expected<RuntimeInvokedCompletionStart, RuntimeError>> start_invoked_completion(
    const RuntimeClient& client, InvokedCompletionStart start) {
  // The identifiers default to 0, so one the caller forgot to set is refused here, before a body
  // is built or a request sent.
  if (start.thread_id < 1 || start.product_interaction_id < 1 || start.action_id < 1 ||
      start.source_completion_id < 1 || start.graph_node_id < 1) {
    co_return std::unexpected(RuntimeError::configuration("invoked completion binding identifiers must be positive"));
  }
  if (!start.provider_recursion || !start.agent_authored_complete) {
    co_return std::unexpected(
        RuntimeError::configuration("harness configuration does not allow agent-authored Complete"));
  }
  auto text = invoked_completion_start_body(client, start);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The client takes a JSON value, not text, so the checked text is read back into one.
  auto value = nlohmann::json::parse(*text);
  // With runtime_any_success, response_json accepts every status from 200 to 299. Without a
  // deadline the call lasts as long as the harness takes to answer.
  VOSTREK_CO_TRY(answer, client.request({.peer = RuntimePeer::harness,
                                         .method = "POST",
                                         .path = "sessions/" + std::to_string(start.thread_id) + "/invoked-completions",
                                         .status = runtime_any_success,
                                         .deadline = RuntimeDeadline::none()},
                                        value));
  auto started = read_answer<RuntimeInvokedCompletionStart>(*answer);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The node sent in the capability doubles as the completion's identity. An answer with another
  // id would tie the caller to a different run, so it is a protocol error even though the request
  // succeeded.
  if (started->completion_id != start.graph_node_id) {
    co_return std::unexpected(RuntimeError::protocol("harness attached a different invoked completion identity"));
  }
  co_return std::move(*started);
}

// Multiplies before dividing to lose less to rounding: a window of 7 ms gives 28 / 5 = 5, while 7
// / 5 * 4 would give 4. A window of 30 s gives 24000. A window of 1 ms gives 4 / 5 = 0, which is
// raised to 1.
std::int64_t invoked_completion_wait_ms(const RuntimeClient& client) noexcept {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(client.harness_observation_window).count();
  const std::int64_t wait = window * 4 / 5;
  return wait < 1 ? 1 : wait;
}

boost::asio::awaitable<std::expected<nlohmann::json, RuntimeError>> observe_invoked_completion(
    const RuntimeClient& client, std::int64_t session_id, std::int64_t completion_id, std::int64_t wait_ms) {
  if (session_id < 1 || completion_id < 1) {
    co_return std::unexpected(
        RuntimeError::configuration("invoked completion observation identifiers must be positive"));
  }
  // The harness is told to wait wait_ms while the client gives up after the whole window, so the
  // difference is the time left for the answer to travel back. wait_ms is not checked here.
  // Running out of time yields a Timeout error carrying the phase text.
  auto observing = client.request({.peer = RuntimePeer::harness,
                                   .path = "sessions/" + std::to_string(session_id) + "/invoked-completions/" +
                                           std::to_string(completion_id) + "?waitMs=" + std::to_string(wait_ms),
                                   .deadline = RuntimeDeadline::within(client.harness_observation_window),
                                   .phase = "invoked completion observation"});
  co_return co_await std::move(observing);
}

}  // namespace vostrek::app_server::runtime
