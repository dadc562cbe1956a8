/*
 * Runs one completion of a prepared interaction on the harness service, either awaited directly or
 * started in the background and waited on later. Both ways first gather the call's data into an
 * owned `HarnessCompletionCall`, then open the session, post the body and revoke the graph token
 * before success or failure is reported. The background way keeps its result in a shared `State`
 * that lives as long as the call or a handle needs it. A strand orders access to that state, and
 * cancelling a timer wakes the waiters.
 */
#include "app_server/runtime/harness/harness_completion.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/harness/harness_execution.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

namespace harness_completion_detail {

// The harness's answer: "output" may be any value, null included.
struct CompleteResponse {
  nlohmann::json output;
};

}  // namespace harness_completion_detail

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

// The specialization must be declared before `read_answer` is used with this type, which is why
// the runtime namespace is closed and reopened around it. "output" is required, so an answer
// without it is an error while an explicit null is a result.
template <>
struct Shape<app_server::runtime::harness_completion_detail::CompleteResponse> {
  using T = app_server::runtime::harness_completion_detail::CompleteResponse;
  static constexpr std::string_view name = "CompleteResponse";
  static constexpr auto members = json::members(json::required("output", &T::output));
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

namespace {

// Removes every trailing slash, so "base//" becomes "base". A text made of slashes alone ends up
// empty, where `ends_with` is false and the loop stops.
std::string harness_completion_graph_url(const RuntimeClient& client) {
  std::string url = client.graph_url.text;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Optional members are left out when unset instead of being written as null. A thread history that
// is present but empty still yields an empty array, so the receiver can tell it from no history.
nlohmann::json harness_completion_trace_context(const PreparedInteraction& prepared,
                                                const InteractionPreparationRequest& request) {
  nlohmann::json trace = nlohmann::json::object();
  trace["productInteractionId"] = request.product_interaction_id;
  if (request.thread_icon_selection_eligible) trace["threadIconSelection"] = {{"eligible", true}};
  if (request.thread_history) {
    nlohmann::json history = nlohmann::json::array();
    for (const auto& entry : *request.thread_history) history.push_back(json::to_value(entry));
    trace["threadHistory"] = std::move(history);
  }
  if (prepared.personal_presentation_version_id) {
    trace["personalPresentationVersionId"] = prepared.personal_presentation_version_id->value();
  }
  if (prepared.personal_presentation_version_key) {
    trace["personalPresentationVersionKey"] = *prepared.personal_presentation_version_key;
  }
  return trace;
}

// Working directory and permission profile are absent because they go into opening the session. As
// in the trace context, unset members are left out. The body copies what it needs, since the
// request behind it is borrowed.
nlohmann::json harness_completion_body(const RuntimeClient& client, const PreparedInteraction& prepared,
                                       const InteractionPreparationRequest& request,
                                       const std::optional<CompletionBroker>& broker) {
  nlohmann::json body = nlohmann::json::object();
  body["interactionId"] = request.interaction_id;
  // A braced list of pairs that each start with a string becomes a JSON object, here with the
  // members url, token and nodeId.
  body["graph"] = {{"url", harness_completion_graph_url(client)},
                   {"token", prepared.graph_token},
                   {"nodeId", prepared.graph_node_id.value()}};
  body["traceContext"] = harness_completion_trace_context(prepared, request);
  if (prepared.model_selection) {
    // The access contract stays with the app server.
    body["model"] = {{"providerId", prepared.model_selection->provider_id.text()},
                     {"adapterId", prepared.model_selection->adapter_id},
                     {"modelId", prepared.model_selection->model_id}};
  }
  if (request.execution_lease_id) body["executionLeaseId"] = std::string(*request.execution_lease_id);
  if (request.attempt_admission_id) body["attemptAdmissionId"] = std::string(*request.attempt_admission_id);
  if (request.model_plan != nullptr) body["modelPlan"] = product::json_value(*request.model_plan);
  if (request.harness_policy != nullptr) body["harnessPolicy"] = product::json_value(*request.harness_policy);
  if (broker) body["completionBroker"] = {{"url", broker->url}, {"token", broker->token}};
  return body;
}

// Three things must agree: the client's feature flag, a `complete` section in the configuration,
// and its `agent_authored` flag. The section is tested before it is dereferenced, so a
// configuration without one simply answers no.
bool harness_completion_allows_agent_authored(const RuntimeClient& client, const PreparedInteraction& prepared) {
  return client.temporal_features.provider_recursion && prepared.harness_configuration.complete &&
         prepared.harness_configuration.complete->agent_authored;
}

// Everything the call needs, owned: the request is borrowed only while the
// call is being set up, and an in-flight call may outlive its caller's wait.
struct HarnessCompletionCall {
  RuntimeClient client;
  PreparedInteraction prepared;
  std::int64_t thread_id = 0;
  std::string working_directory;
  nlohmann::json body;
};

// Does no I/O and does not suspend, so the borrowed request is needed just for the duration of
// this plain call. A broker that the configuration does not allow is refused here, before anything
// is sent to the harness.
std::expected<HarnessCompletionCall, RuntimeError> harness_completion_call(
    const RuntimeClient& client, PreparedInteraction prepared, const InteractionPreparationRequest& request,
    const std::optional<CompletionBroker>& broker) {
  if (broker && !harness_completion_allows_agent_authored(client, prepared)) {
    return std::unexpected(RuntimeError::configuration(std::string(agent_authored_complete_refused)));
  }
  // Must be built before the return statement moves `prepared` away, because it reads the graph
  // token, node ID and model selection from it.
  nlohmann::json body = harness_completion_body(client, prepared, request, broker);
  return HarnessCompletionCall{.client = client,
                               .prepared = std::move(prepared),
                               .thread_id = request.thread_id,
                               .working_directory = std::string(request.working_directory),
                               .body = std::move(body)};
}

// The session is opened again on every call, then the completion itself;
// neither has a deadline, the agent runs as long as it needs.
boost::asio::awaitable<std::expected<nlohmann::json, RuntimeError>> harness_completion_run(
    const HarnessCompletionCall& call) {
  const RuntimeClient& client = call.client;
  // The session has to be open before the completion is posted to its path; thread 7, for example,
  // posts to sessions/7/complete.
  VOSTREK_CO_TRY(opened, open_harness_session(client, call.thread_id, call.prepared.harness_configuration,
                                              call.prepared.permission_profile_id, call.working_directory));
  VOSTREK_CO_TRY(answer, client.request({.peer = RuntimePeer::harness,
                                         .method = "POST",
                                         .path = "sessions/" + std::to_string(call.thread_id) + "/complete",
                                         .deadline = RuntimeDeadline::none()},
                                        call.body));
  // An answer that does not read as `CompleteResponse` fails the run just as a failed request
  // does, so the caller still revokes the token and attaches the node ID.
  auto response = read_answer<harness_completion_detail::CompleteResponse>(*answer);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->output);
}

// Takes the call by value so that the coroutine frame owns it; `harness_completion_run` works on a
// reference into that frame, which is valid because it is awaited here.
boost::asio::awaitable<std::expected<RuntimeCompletion, RuntimeError>> harness_completion_execute(
    HarnessCompletionCall call) {
  auto running = harness_completion_run(call);
  // The outcome is kept and not examined yet. Returning early on an error would skip the
  // revocation below.
  auto outcome = co_await std::move(running);

  // Whatever the harness did, the agent must not keep writing to the graph.
  PreparedInteraction& prepared = call.prepared;
  auto revoking = revoke_capability(call.client, prepared.graph_token);
  auto revoked = co_await std::move(revoking);

  const std::int64_t node = prepared.graph_node_id.value();
  // Run and revocation can each fail, and each error carries the node ID. If both fail, the
  // cleanup error holds the two, the run's first; if just the run fails, its own error is wrapped.
  if (!outcome) {
    if (!revoked) {
      co_return std::unexpected(RuntimeError::completion(
          RuntimeError::cleanup(std::move(outcome.error()), std::move(revoked.error())), node));
    }
    co_return std::unexpected(RuntimeError::completion(std::move(outcome.error()), node));
  }
  // A finished run whose token could not be revoked counts as a failure, and its output is
  // dropped.
  if (!revoked) co_return std::unexpected(RuntimeError::completion(std::move(revoked.error()), node));
  // Empties most of `prepared`, which is not used afterwards. The graph token is not part of the
  // result.
  co_return RuntimeCompletion{.harness_configuration_name = std::move(prepared.harness_configuration_name),
                              .harness_configuration_digest = std::move(prepared.harness_configuration_digest),
                              .permission_profile_id = std::move(prepared.permission_profile_id),
                              .effective_execution_digest = std::move(prepared.effective_execution_digest),
                              .permission_receipt = std::move(prepared.effective_permission_receipt),
                              .output = CatalogJsonValue(std::move(*outcome)),
                              .graph_node_id = prepared.graph_node_id};
}

}  // namespace

// The coroutine body starts when it is awaited, so `client` and `request` must still be alive
// then. After the call has been built neither is used again. The caller resumes once the
// revocation has finished as well.
boost::asio::awaitable<std::expected<RuntimeCompletion, RuntimeError>> complete_prepared(
    const RuntimeClient& client, PreparedInteraction prepared, const InteractionPreparationRequest& request,
    std::optional<CompletionBroker> broker) {
  auto call = harness_completion_call(client, std::move(prepared), request, broker);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto executing = harness_completion_execute(std::move(*call));
  co_return co_await std::move(executing);
}

// The call and every wait on it run on one strand, so the result and the
// ready signal are never touched from two threads at once.
struct InFlightCompletion::State {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // The timer is set to the end of time, so in practice it does not expire by itself; being
  // cancelled is its signal.
  explicit State(Strand on) : strand(std::move(on)), ready(strand, boost::asio::steady_timer::time_point::max()) {}

  // Must stay declared before `ready`, whose initializer uses it: members are initialized in
  // declaration order.
  Strand strand;
  boost::asio::steady_timer ready;  // cancelled once the result is in
  // Empty while the call is running. Once set it stays, so later waits can still read it.
  std::optional<Result> result;
};

namespace {

// Holding the `shared_ptr` keeps the state alive when the `InFlightCompletion` is dropped early;
// the call then still runs to its end, revocation included.
boost::asio::awaitable<void> harness_completion_in_flight(std::shared_ptr<InFlightCompletion::State> state,
                                                          HarnessCompletionCall call) {
  auto executing = harness_completion_execute(std::move(call));
  auto result = co_await std::move(executing);
  // Stored before the cancel, so a wait that is woken finds the result in place.
  state->result.emplace(std::move(result));
  state->ready.cancel();
}

boost::asio::awaitable<std::optional<InFlightCompletion::Result>> harness_completion_wait(
    std::shared_ptr<InFlightCompletion::State> state, std::optional<std::chrono::milliseconds> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // This test is needed as well as the timer: a cancel wakes just the waits pending at that
  // moment, and one begun later would otherwise hang.
  if (!state->result) {
    // The cancel arrives as an error code, and `as_tuple` returns it as a value instead of
    // throwing. That matters in the race below, where `||` waits for one side to succeed: a thrown
    // error would not count, and the wait would last until the limit.
    auto ready = state->ready.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (limit) {
      boost::asio::steady_timer expiry(state->strand, *limit);
      auto expired = expiry.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto first = std::move(ready) || std::move(expired);
      // Which side won is not looked at; the stored result decides. Running out of time ends this
      // wait alone and leaves the call going.
      co_await std::move(first);
    } else {
      co_await std::move(ready);
    }
  }
  // Returns a copy, so several waits can each get the result; after a timeout the optional is
  // empty.
  co_return state->result;
}

}  // namespace

boost::asio::awaitable<InFlightCompletion> InFlightCompletion::start(const RuntimeClient& client,
                                                                     PreparedInteraction prepared,
                                                                     const InteractionPreparationRequest& request,
                                                                     std::optional<CompletionBroker> broker) {
  // Set up before the first suspension, while the request is surely alive.
  auto call = harness_completion_call(client, std::move(prepared), request, broker);
  auto executor = co_await boost::asio::this_coro::executor;
  // Built on the caller's own executor, so the call runs wherever the caller's coroutines run, but
  // one step at a time.
  auto state = std::make_shared<State>(boost::asio::make_strand(executor));
  if (!call) {
    // A refused call is stored as a finished result, so `start` itself reports no error and the
    // first wait delivers it. Writing off the strand is fine here because nobody else has the
    // state yet.
    state->result.emplace(std::unexpected(std::move(call.error())));
  } else {
    // Detached because the outcome travels through `state`, not through the spawned coroutine's
    // completion.
    boost::asio::co_spawn(state->strand, harness_completion_in_flight(state, std::move(*call)), boost::asio::detached);
  }
  co_return InFlightCompletion(std::move(state));
}

// Can be called repeatedly: for a call that takes 120 ms, two waits of 50 ms come back empty and a
// third returns the result after about 20 ms. Spawning on the strand moves the read of the state
// there, while the caller resumes on its own executor.
boost::asio::awaitable<std::optional<InFlightCompletion::Result>> InFlightCompletion::wait_for(
    std::chrono::milliseconds limit) const {
  auto waiting =
      boost::asio::co_spawn(state_->strand, harness_completion_wait(state_, limit), boost::asio::use_awaitable);
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<InFlightCompletion::Result> InFlightCompletion::wait() const {
  auto waiting =
      boost::asio::co_spawn(state_->strand, harness_completion_wait(state_, std::nullopt), boost::asio::use_awaitable);
  auto result = co_await std::move(waiting);
  // Without a limit the wait ends through the cancel that follows storing the result, so the
  // optional is filled. What is moved out is this wait's own copy.
  co_return std::move(*result);
}

}  // namespace vostrek::app_server::runtime
