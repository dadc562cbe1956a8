/*
 * Sends control requests to the graph server and turns the JSON answers into typed results. Most
 * calls build a path under one interaction, send it through a small GET or POST helper, and let
 * `read_answer` check the shape. The variants that take a `ReadDeadline` go through
 * `request_within_deadline` and return two layers: the outer one fails when the caller's deadline
 * has passed, the inner one carries the ordinary runtime error or the value. A few calls do more
 * than read: they store a live answer or remove an imported conversation.
 */
#include "app_server/runtime/graph/control_reads.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/request_bodies.h"
#include "graph/model/control_live_answer.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

namespace {

std::string control_reads_interaction(graph::NodeId node) { return "api/control/interactions/" + node.to_string(); }

// A member of an answer object; a missing member, or an answer that is no
// object, reads as null.
const nlohmann::json& control_reads_member(const nlohmann::json& answer, const char* name) {
  // Static because the function returns a reference, which must outlive the call. In the other
  // case the reference points into `answer`, so the caller has to keep that alive while using it.
  static const nlohmann::json null_value;
  if (!answer.is_object()) return null_value;
  const auto found = answer.find(name);
  return found == answer.end() ? null_value : *found;
}

// A control read of the graph server: GET with the graph control token
// and `request_timeout`.
RuntimeEndpoint control_reads_get_endpoint(std::string path, std::uint64_t answer_limit = runtime_answer_limit) {
  return {.path = std::move(path), .answer_limit = answer_limit};
}

// Can fail in two ways, both as a `RuntimeError`: the request itself fails and the macro returns
// early, or the JSON arrives but does not read as T.
template <class T>
RuntimeTask<T> control_reads_get(const RuntimeClient& client, std::string path,
                                 std::uint64_t answer_limit = runtime_answer_limit) {
  VOSTREK_CO_TRY(answer, client.request(control_reads_get_endpoint(std::move(path), answer_limit)));
  co_return read_answer<T>(*answer);
}

// For answers that wrap their value in an object. With member "actions", {"actions": []} hands []
// to `read_answer`, while {} and a bare array both hand it null, so a missing member is judged by
// T's reading rules and does not throw.
template <class T>
RuntimeTask<T> control_reads_get_member(const RuntimeClient& client, std::string path, const char* member) {
  VOSTREK_CO_TRY(answer, client.request(control_reads_get_endpoint(std::move(path))));
  co_return read_answer<T>(control_reads_member(*answer, member));
}

// The POST counterpart of `control_reads_get`, for questions whose parameters are too structured
// for a path. It leaves the answer limit at the endpoint's default.
template <class T>
RuntimeTask<T> control_reads_post(const RuntimeClient& client, std::string path, RuntimeBody body) {
  VOSTREK_CO_TRY(answer, client.request({.method = "POST", .path = std::move(path)}, std::move(body)));
  co_return read_answer<T>(*answer);
}

// A read under the caller's deadline, its answer read as T.
template <class T>
TimedTask<T> control_reads_within(const RuntimeClient& client, RuntimeEndpoint endpoint, RuntimeBody body,
                                  ReadDeadline deadline) {
  // The macro unwraps the outer layer and returns early on an elapsed deadline. What is left in
  // `*answer` is the request's own result, whose error must be wrapped in `RuntimeResult<T>` so
  // that it lands in the inner layer and is not taken for a missed deadline.
  VOSTREK_CO_TRY(answer, request_within_deadline(client, std::move(endpoint), std::move(body), deadline));
  if (!*answer) co_return RuntimeResult<T>(std::unexpected(std::move(answer->error())));
  co_return read_answer<T>(**answer);
}

// The occurrence goes as the generic value it was sent as: members in name
// order at every depth.
CanonicalOccurrenceRequest control_reads_occurrence_body(std::optional<graph::ProjectId> destination_project,
                                                         graph::ThreadId destination_thread,
                                                         const graph::PresentingInputOccurrence& occurrence,
                                                         bool include_consumer_state) {
  // The action itself is asked for only before a commit, which must not
  // replace an answer the graph already took.
  return CanonicalOccurrenceRequest{.destination_project_id = destination_project,
                                    .destination_thread_id = destination_thread,
                                    .include_consumer_state = include_consumer_state,
                                    .occurrence = json::to_value(occurrence),
                                    .require_editable = !include_consumer_state};
}

// Checks that the answer is an array and keeps the elements as raw JSON, so their shape is for the
// caller to check. Anything but an array goes to `read_answer`, which words the failure as for the
// other reads.
RuntimeResult<std::vector<nlohmann::json>> control_reads_presentations(const nlohmann::json& answer) {
  if (!answer.is_array()) return read_answer<std::vector<nlohmann::json>>(answer);
  return answer.get<std::vector<nlohmann::json>>();
}

// Resolved with the trailing slash, so the asset id is appended after
// resolution and no part of it is taken for a path step or a query.
std::string detail_asset_path(graph::NodeId node) {
  return "api/control/nodes/" + node.to_string() + "/detail-assets/";
}

// Builds what follows the resolved asset path. For asset "logo" with metadata only and revision 7
// it gives "logo?metadataOnly=true&expectedRevision=7"; with the revision alone,
// "logo?expectedRevision=7"; with neither, "logo". The separator turns from '?' to '&' once a
// first parameter is written.
std::string detail_asset_tail(std::string_view asset_id, bool metadata_only,
                              std::optional<std::uint64_t> expected_revision) {
  // The id is encoded as one path segment; otherwise a '/' or '?' inside it would change which
  // route or query is asked.
  std::string tail = encode_path_segment(asset_id);
  char separator = '?';
  if (metadata_only) {
    tail += separator;
    tail += "metadataOnly=true";
    separator = '&';
  }
  if (expected_revision) {
    tail += separator;
    tail += "expectedRevision=" + std::to_string(*expected_revision);
  }
  return tail;
}

std::string control_reads_presentations_path(graph::ThreadId thread) {
  return "api/control/conversation-imports/" + thread.to_string() + "/invocations";
}

}  // namespace

// Sends one request that must finish by a point in time. `DeadlineElapsed` is kept apart from
// runtime errors so that a caller can tell its own time running out from a graph server that
// failed or refused.
TimedTask<nlohmann::json> request_within_deadline(const RuntimeClient& client, RuntimeEndpoint endpoint,
                                                  RuntimeBody body, ReadDeadline deadline) {
  const auto start = std::chrono::steady_clock::now();
  // Nothing is sent once the deadline is reached. This also keeps `left` above zero for the limit
  // set below.
  if (deadline <= start) co_return std::unexpected(DeadlineElapsed{});
  const RuntimeDuration left = deadline - start;
  // The deadline becomes the request's own limit when it comes first, so
  // the request is dropped exactly then, whatever part of the answer had
  // arrived.
  const std::optional<RuntimeDuration> own = client.http_limit(endpoint.deadline);
  // An empty `own` means the request has no limit of its own. With a limit of 30 s and 5 s left,
  // the request is cut to 5 s and a time-out is the caller's deadline; with 60 s left, the 30 s
  // limit stays and a time-out comes back as a normal error. A tie leaves the request's own limit
  // in place.
  const bool deadline_first = !own || left < *own;
  if (deadline_first) endpoint.deadline = RuntimeDeadline::limit(left);
  auto sending = client.request(std::move(endpoint), std::move(body));
  RuntimeResult<nlohmann::json> answer = co_await std::move(sending);
  // All three tests matter. A success is returned even if the clock has just passed the deadline,
  // a refusal that came early keeps its own error, and a time-out under the request's own limit is
  // not blamed on the caller's deadline.
  if (!answer && deadline_first && std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(DeadlineElapsed{});
  }
  co_return answer;
}

RuntimeTask<RuntimeInteractionMetadata> interaction_metadata(const RuntimeClient& client, graph::NodeId node) {
  // Not a coroutine: it returns the helper's task. The task owns its path but holds `client` by
  // reference, so the client must live until the task has been awaited. The other one-line reads
  // here work the same way.
  return control_reads_get<RuntimeInteractionMetadata>(client, control_reads_interaction(node));
}

TimedTask<RuntimeInteractionMetadata> interaction_metadata_within(const RuntimeClient& client, graph::NodeId node,
                                                                  ReadDeadline deadline) {
  // The empty braces are the empty body of a GET.
  auto sending =
      request_within_deadline(client, control_reads_get_endpoint(control_reads_interaction(node)), {}, deadline);
  VOSTREK_CO_TRY(answer, std::move(sending));
  if (!*answer) co_return RuntimeResult<RuntimeInteractionMetadata>(std::unexpected(std::move(answer->error())));
  co_return read_answer<RuntimeInteractionMetadata>(**answer);
}

RuntimeTask<graph::InteractionInput> interaction_input(const RuntimeClient& client, graph::NodeId node) {
  return control_reads_get<graph::InteractionInput>(client, control_reads_interaction(node) + "/input");
}

RuntimeTask<std::vector<graph::InteractionContextAction>> interaction_context_actions(const RuntimeClient& client,
                                                                                      graph::NodeId node) {
  return control_reads_get_member<std::vector<graph::InteractionContextAction>>(
      client, control_reads_interaction(node) + "/context-actions", "actions");
}

// Separates "no output yet" from failure: an empty optional is a successful answer saying that the
// graph knows no completion for the node, and everything else that goes wrong stays an error.
RuntimeTask<std::optional<nlohmann::json>> completion_output(const RuntimeClient& client, graph::NodeId node) {
  auto getting = client.request(
      control_reads_get_endpoint(control_reads_interaction(node) + "/output", runtime_graph_answer_limit));
  // Awaited without the usual macro, because the error has to be looked at before it may be passed
  // on.
  RuntimeResult<nlohmann::json> answer = co_await std::move(getting);
  if (answer) co_return std::optional<nlohmann::json>(std::move(*answer));
  // The status alone does not decide. A 404 with another code, or without a readable body, may
  // mean a wrong route or node, so it falls through to the error return.
  if (answer.error().remote_status() == 404) {
    const nlohmann::json* body = answer.error().remote_body();
    if (body != nullptr) {
      // The pointer reaches the nested code in {"error": {"code": "completion_not_found"}}.
      // `contains` comes first because `at` throws when a step of the path is missing.
      const nlohmann::json::json_pointer code_at("/error/code");
      if (body->contains(code_at) && body->at(code_at) == "completion_not_found") {
        co_return std::optional<nlohmann::json>();
      }
    }
  }
  co_return std::unexpected(std::move(answer.error()));
}

TimedTask<graph::InteractionInput> interaction_input_within(const RuntimeClient& client, graph::NodeId node,
                                                            ReadDeadline deadline) {
  return control_reads_within<graph::InteractionInput>(
      client, control_reads_get_endpoint(control_reads_interaction(node) + "/input"), {}, deadline);
}

TimedTask<std::vector<graph::InteractionContextAction>> interaction_context_actions_within(const RuntimeClient& client,
                                                                                           graph::NodeId node,
                                                                                           ReadDeadline deadline) {
  using Result = RuntimeResult<std::vector<graph::InteractionContextAction>>;
  // Not sent through `control_reads_within`, since that reads the whole answer as T and here the
  // list sits under "actions".
  VOSTREK_CO_TRY(answer, request_within_deadline(
                             client, control_reads_get_endpoint(control_reads_interaction(node) + "/context-actions"),
                             {}, deadline));
  if (!*answer) co_return Result(std::unexpected(std::move(answer->error())));
  co_return read_answer<std::vector<graph::InteractionContextAction>>(control_reads_member(**answer, "actions"));
}

TimedTask<std::optional<nlohmann::json>> completion_output_within(const RuntimeClient& client, graph::NodeId node,
                                                                  ReadDeadline deadline) {
  using Result = RuntimeResult<std::optional<nlohmann::json>>;
  // The macro takes out a missed deadline alone. A refusal stays in the inner result, where the
  // 404 test below can still see it.
  VOSTREK_CO_TRY(answer, request_within_deadline(client,
                                                 control_reads_get_endpoint(control_reads_interaction(node) + "/output",
                                                                            runtime_graph_answer_limit),
                                                 {}, deadline));
  if (*answer) co_return Result(std::optional<nlohmann::json>(std::move(**answer)));
  // `error` and `body` point into `answer`, so the move of the error has to stay the last use of
  // both.
  const RuntimeError& error = answer->error();
  if (error.remote_status() == 404) {
    const nlohmann::json* body = error.remote_body();
    const nlohmann::json::json_pointer code_at("/error/code");
    if (body != nullptr && body->contains(code_at) && body->at(code_at) == "completion_not_found") {
      co_return Result(std::optional<nlohmann::json>());
    }
  }
  co_return Result(std::unexpected(std::move(answer->error())));
}

// Asks two routes which of the given completions have changed roots and joins the answers. All
// requests share one deadline, so later slices get whatever time the earlier ones left. Without
// ids nothing is sent and the list is empty. An id named by both routes is listed twice, and the
// order follows the routes and slices, not the input.
TimedTask<std::vector<std::int64_t>> changed_accepted_roots_within(const RuntimeClient& client,
                                                                   std::vector<std::int64_t> completion_ids,
                                                                   ReadDeadline deadline) {
  using Result = RuntimeResult<std::vector<std::int64_t>>;
  std::vector<std::int64_t> changed;
  static constexpr std::string_view routes[] = {"api/control/resolved-invoke-roots",
                                                "api/control/attached-navigation-roots"};
  for (const std::string_view route : routes) {
    // Marks the second route, the one whose absence can be tolerated below.
    const bool navigation = route == routes[1];
    // Cuts the ids into slices of at most `changed_roots_chunk`. If that were 100, 250 ids would
    // go out as 0 to 99, 100 to 199 and 200 to 249, once for each route, with `std::min`
    // shortening the last slice.
    for (std::size_t start = 0; start < completion_ids.size(); start += changed_roots_chunk) {
      const std::size_t end = std::min(completion_ids.size(), start + changed_roots_chunk);
      CompletionIdsRequest body;
      body.completion_ids.assign(completion_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                 completion_ids.begin() + static_cast<std::ptrdiff_t>(end));
      // Must be built before the next statement, which moves `body` away and its ids with it.
      const std::set<std::int64_t> asked(body.completion_ids.begin(), body.completion_ids.end());
      auto sending =
          request_within_deadline(client, {.method = "POST", .path = std::string(route)}, std::move(body), deadline);
      VOSTREK_CO_TRY(answer, std::move(sending));
      // A failure of one slice fails the whole call and drops what was gathered, because a shorter
      // list would read as "the rest did not change". The one exception needs all three signs at
      // once: the navigation route, a client marked as lacking the features, and a 404.
      if (!*answer) {
        // A graph server older than the interaction features has no
        // navigation roots to report.
        if (navigation && client.interaction_features_missing && answer->error().remote_status() == 404) continue;
        co_return Result(std::unexpected(std::move(answer->error())));
      }
      auto returned = read_answer<std::vector<std::int64_t>>(**answer);
      if (!returned) co_return Result(std::unexpected(std::move(returned.error())));
      for (const std::int64_t id : *returned) {
        // Ids outside this slice are dropped, so the result holds nothing the caller did not ask
        // about.
        if (asked.contains(id)) changed.push_back(id);
      }
    }
  }
  co_return Result(std::move(changed));
}

RuntimeTask<graph::AcceptedGraphClosure> accepted_graph_closure(const RuntimeClient& client, graph::NodeId node) {
  return control_reads_get<graph::AcceptedGraphClosure>(client, control_reads_interaction(node) + "/accepted-closure",
                                                        runtime_graph_answer_limit);
}

// The action comes wrapped under "action", so an answer without that member is read as null and
// its fate is up to `read_answer<RuntimeAction>`.
RuntimeTask<RuntimeAction> get_action(const RuntimeClient& client, graph::NodeId node, graph::ActionId action) {
  return control_reads_get_member<RuntimeAction>(
      client, control_reads_interaction(node) + "/actions/" + action.to_string(), "action");
}

// Hands the layer on as raw JSON: success here says that the answer decoded, not that it has the
// shape of a layer.
RuntimeTask<nlohmann::json> get_layer(const RuntimeClient& client, graph::NodeId node, graph::LayerId layer) {
  return client.request(control_reads_get_endpoint(control_reads_interaction(node) + "/layers/" + layer.to_string(),
                                                   runtime_graph_answer_limit));
}

RuntimeTask<RuntimeLayerOwner> get_layer_owner(const RuntimeClient& client, graph::NodeId node, graph::LayerId layer) {
  return control_reads_get<RuntimeLayerOwner>(
      client, control_reads_interaction(node) + "/layers/" + layer.to_string() + "/owner");
}

TimedTask<RuntimeLayerOwner> get_layer_owner_within(const RuntimeClient& client, graph::NodeId node,
                                                    graph::LayerId layer, ReadDeadline deadline) {
  return control_reads_within<RuntimeLayerOwner>(
      client, control_reads_get_endpoint(control_reads_interaction(node) + "/layers/" + layer.to_string() + "/owner"),
      {}, deadline);
}

// Builds the address without sending anything, so it fails only when `graph_endpoint` cannot
// resolve the path.
RuntimeResult<RuntimeUrl> detail_asset_url(const RuntimeClient& client, graph::NodeId node, std::string_view asset_id,
                                           bool metadata_only, std::optional<std::uint64_t> expected_revision) {
  auto url = client.graph_endpoint(detail_asset_path(node));
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string tail = detail_asset_tail(asset_id, metadata_only, expected_revision);
  // The URL keeps its request target and its full text separately; both get the same tail, or the
  // address shown and the one requested would differ.
  url->target += tail;
  url->text += tail;
  return url;
}

RuntimeTask<nlohmann::json> read_detail_asset(const RuntimeClient& client, graph::NodeId node, std::string asset_id,
                                              bool metadata_only, std::optional<std::uint64_t> expected_revision) {
  // The id and query travel in `suffix`, apart from `path`, for the same reason as in
  // `detail_asset_url`. The tail is built before the task is returned, so the task does not depend
  // on `asset_id`.
  return client.request({.path = detail_asset_path(node),
                         .answer_limit = runtime_graph_answer_limit,
                         .suffix = detail_asset_tail(asset_id, metadata_only, expected_revision)});
}

RuntimeTask<graph::LiveAnswer> accept_live_answer(const RuntimeClient& client, graph::NodeId node,
                                                  graph::ThreadId thread, graph::LiveAnswerRequest answer) {
  // Written by its own writer: the graph server checks the answer's
  // identity against what the request says.
  const graph::ControlLiveAnswerRequest body{.thread_id = thread, .answer = std::move(answer)};
  // `body` lives in this coroutine's frame and so outlasts the request. What is returned is the
  // answer as the graph server sends it back, not the one handed in.
  VOSTREK_CO_TRY(stored,
                 client.request({.method = "POST", .path = control_reads_interaction(node) + "/live-answers"}, body));
  co_return read_answer<graph::LiveAnswer>(*stored);
}

RuntimeTask<graph::LiveAnswerPage> live_answers_after(const RuntimeClient& client, graph::NodeId node,
                                                      std::int64_t after_sequence) {
  // One request and one page for each call; going on from there is up to the caller. The sequence
  // number is written into the query as given, without a range check.
  return control_reads_get<graph::LiveAnswerPage>(
      client, control_reads_interaction(node) + "/live-answers?afterSequence=" + std::to_string(after_sequence),
      runtime_graph_answer_limit);
}

RuntimeTask<graph::LiveAnswerPresentation> live_answer_presentation(const RuntimeClient& client, graph::NodeId node,
                                                                    graph::LayerId layer) {
  return control_reads_get<graph::LiveAnswerPresentation>(
      client, control_reads_interaction(node) + "/live-answer-presentation/" + layer.to_string());
}

TimedTask<graph::LiveAnswerPresentation> live_answer_presentation_within(const RuntimeClient& client,
                                                                         graph::NodeId node, graph::LayerId layer,
                                                                         ReadDeadline deadline) {
  return control_reads_within<graph::LiveAnswerPresentation>(
      client,
      control_reads_get_endpoint(control_reads_interaction(node) + "/live-answer-presentation/" + layer.to_string()),
      {}, deadline);
}

RuntimeTask<graph::GraphAction> canonical_input_action_occurrence(const RuntimeClient& client,
                                                                  std::optional<graph::ProjectId> destination_project,
                                                                  graph::ThreadId destination_thread,
                                                                  graph::PresentingInputOccurrence occurrence) {
  // The false asks for the action itself and sets `require_editable`. The body is built before the
  // task is returned, so the task keeps no reference to `occurrence`.
  return control_reads_post<graph::GraphAction>(
      client, "api/control/input-action-occurrences/canonical",
      control_reads_occurrence_body(destination_project, destination_thread, occurrence, false));
}

RuntimeTask<RuntimeInputConsumerState> canonical_input_action_consumer_state(
    const RuntimeClient& client, std::optional<graph::ProjectId> destination_project,
    graph::ThreadId destination_thread, graph::PresentingInputOccurrence occurrence) {
  // Same route as the action read, but the true turns both flags round: the consumer state is
  // included and editability is not required. The flag and the result type must change together,
  // since the flag decides what the server is asked for.
  return control_reads_post<RuntimeInputConsumerState>(
      client, "api/control/input-action-occurrences/canonical",
      control_reads_occurrence_body(destination_project, destination_thread, occurrence, true));
}

TimedTask<RuntimeInputConsumerState> canonical_input_action_consumer_state_within(
    const RuntimeClient& client, std::optional<graph::ProjectId> destination_project,
    graph::ThreadId destination_thread, graph::PresentingInputOccurrence occurrence, ReadDeadline deadline) {
  return control_reads_within<RuntimeInputConsumerState>(
      client, {.method = "POST", .path = "api/control/input-action-occurrences/canonical"},
      control_reads_occurrence_body(destination_project, destination_thread, occurrence, true), deadline);
}

RuntimeTask<graph::InteractionInputNode> canonical_context_occurrence(const RuntimeClient& client,
                                                                      graph::InteractionContextTarget target) {
  // Carries its own limit, `canonical_context_limit`, in place of the client's default for
  // requests. A time-out is therefore an ordinary runtime error here.
  VOSTREK_CO_TRY(answer, client.request({.method = "POST",
                                         .path = "api/control/context-occurrences/canonical",
                                         .deadline = RuntimeDeadline::limit(canonical_context_limit)},
                                        target));
  co_return read_answer<graph::InteractionInputNode>(*answer);
}

RuntimeTask<std::vector<nlohmann::json>> imported_invocation_presentations(const RuntimeClient& client,
                                                                           graph::ThreadId thread) {
  // Read under `runtime_graph_answer_limit`, not the default limit, as are the other reads here
  // that return whole graph content.
  auto getting =
      client.request(control_reads_get_endpoint(control_reads_presentations_path(thread), runtime_graph_answer_limit));
  VOSTREK_CO_TRY(answer, std::move(getting));
  co_return control_reads_presentations(*answer);
}

TimedTask<std::vector<nlohmann::json>> imported_invocation_presentations_within(const RuntimeClient& client,
                                                                                graph::ThreadId thread,
                                                                                ReadDeadline deadline) {
  using Result = RuntimeResult<std::vector<nlohmann::json>>;
  VOSTREK_CO_TRY(answer, request_within_deadline(client,
                                                 control_reads_get_endpoint(control_reads_presentations_path(thread),
                                                                            runtime_graph_answer_limit),
                                                 {}, deadline));
  // The runtime error is put in the inner layer before the array check, because `**answer` may be
  // read only when the request succeeded.
  if (!*answer) co_return Result(std::unexpected(std::move(answer->error())));
  co_return control_reads_presentations(**answer);
}

RuntimeTask<void> remove_imported_conversation(const RuntimeClient& client, std::string import_id,
                                               RuntimeDeadline deadline) {
  // `deadline` is a limit on this request and not a `ReadDeadline`, so running out of time comes
  // back as a plain `RuntimeError`. The import id travels in the body of the DELETE, not in its
  // path.
  auto sending = client.request({.method = "DELETE",
                                 .path = "api/control/conversation-imports",
                                 .deadline = deadline,
                                 .phase = "graph conversation import removal"},
                                ImportRemoval{std::move(import_id)});
  // A 200 with a JSON body is the removal; an unreadable one is not.
  VOSTREK_CO_TRY(answer, std::move(sending));
  co_return RuntimeResult<void>();
}

}  // namespace vostrek::app_server::runtime
