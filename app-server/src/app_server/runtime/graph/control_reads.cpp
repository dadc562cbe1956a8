#include "app_server/runtime/graph/control_reads.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "graph/model/control_live_answer.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

namespace {

std::string control_reads_interaction(graph::NodeId node) { return "api/control/interactions/" + node.to_string(); }

// A member of an answer object; a missing member, or an answer that is no
// object, reads as null.
const nlohmann::json& control_reads_member(const nlohmann::json& answer, const char* name) {
  static const nlohmann::json null_value;
  if (!answer.is_object()) return null_value;
  const auto found = answer.find(name);
  return found == answer.end() ? null_value : *found;
}

template <class T>
RuntimeTask<T> control_reads_get(const RuntimeClient& client, std::string path,
                                 std::uint64_t answer_limit = runtime_answer_limit) {
  auto getting = client.control_get(std::move(path), answer_limit);
  RuntimeResult<nlohmann::json> answer = co_await std::move(getting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer<T>(*answer);
}

template <class T>
RuntimeTask<T> control_reads_get_member(const RuntimeClient& client, std::string path, const char* member) {
  auto getting = client.control_get(std::move(path));
  RuntimeResult<nlohmann::json> answer = co_await std::move(getting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer<T>(control_reads_member(*answer, member));
}

// A control request of this module's own (POST and DELETE), under the
// graph URL with the graph control token.
RuntimeResult<RuntimeRequest> control_reads_request(const RuntimeClient& client, std::string method,
                                                    std::string_view path, std::optional<std::string> body,
                                                    std::optional<RuntimeDuration> timeout) {
  auto url = client.graph_endpoint(path);
  if (!url) return std::unexpected(std::move(url.error()));
  return RuntimeRequest{std::move(method), std::move(*url), client.graph_control_token, std::move(body), timeout};
}

template <class T>
RuntimeTask<T> control_reads_post(const RuntimeClient& client, std::string path, nlohmann::json body) {
  auto request = control_reads_request(client, "POST", path, compact_json(body), client.request_timeout);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sending = client.send(std::move(*request), 200);
  RuntimeResult<nlohmann::json> answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer<T>(*answer);
}

nlohmann::json control_reads_occurrence_body(std::optional<graph::ProjectId> destination_project,
                                             graph::ThreadId destination_thread,
                                             const graph::PresentingInputOccurrence& occurrence) {
  nlohmann::json body = nlohmann::json::object();
  body["destinationProjectId"] = destination_project ? nlohmann::json(destination_project->value()) : nullptr;
  body["destinationThreadId"] = destination_thread.value();
  body["occurrence"] = json::to_value(occurrence);
  return body;
}

RuntimeResult<std::vector<nlohmann::json>> control_reads_presentations(const nlohmann::json& answer) {
  if (!answer.is_array()) return read_answer<std::vector<nlohmann::json>>(answer);
  return answer.get<std::vector<nlohmann::json>>();
}

std::string control_reads_presentations_path(graph::ThreadId thread) {
  return "api/control/conversation-imports/" + thread.to_string() + "/invocations";
}

}  // namespace

TimedTask<nlohmann::json> send_within_deadline(const RuntimeClient& client, RuntimeRequest request,
                                               std::uint16_t expected_status, ReadDeadline deadline) {
  const auto start = std::chrono::steady_clock::now();
  if (deadline <= start) co_return std::unexpected(DeadlineElapsed{});
  const RuntimeDuration left = deadline - start;
  // The deadline becomes the request's own limit when it comes first, so
  // the request is dropped exactly then, whatever part of the answer had
  // arrived.
  const bool deadline_first = !request.timeout || left < *request.timeout;
  if (deadline_first) request.timeout = left;
  auto sending = client.send(std::move(request), expected_status);
  RuntimeResult<nlohmann::json> answer = co_await std::move(sending);
  if (!answer && deadline_first && std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(DeadlineElapsed{});
  }
  co_return answer;
}

RuntimeTask<RuntimeInteractionMetadata> interaction_metadata(const RuntimeClient& client, graph::NodeId node) {
  return control_reads_get<RuntimeInteractionMetadata>(client, control_reads_interaction(node));
}

TimedTask<RuntimeInteractionMetadata> interaction_metadata_within(const RuntimeClient& client, graph::NodeId node,
                                                                  ReadDeadline deadline) {
  auto request =
      control_reads_request(client, "GET", control_reads_interaction(node), std::nullopt, client.request_timeout);
  if (!request) co_return RuntimeResult<RuntimeInteractionMetadata>(std::unexpected(std::move(request.error())));
  auto sending = send_within_deadline(client, std::move(*request), 200, deadline);
  Timed<nlohmann::json> answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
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

RuntimeTask<std::optional<nlohmann::json>> completion_output(const RuntimeClient& client, graph::NodeId node) {
  auto getting = client.control_get(control_reads_interaction(node) + "/output", runtime_graph_answer_limit);
  RuntimeResult<nlohmann::json> answer = co_await std::move(getting);
  if (answer) co_return std::optional<nlohmann::json>(std::move(*answer));
  if (answer.error().remote_status() == 404) {
    const nlohmann::json* body = answer.error().remote_body();
    if (body != nullptr) {
      const nlohmann::json::json_pointer code_at("/error/code");
      if (body->contains(code_at) && body->at(code_at) == "completion_not_found") {
        co_return std::optional<nlohmann::json>();
      }
    }
  }
  co_return std::unexpected(std::move(answer.error()));
}

RuntimeTask<graph::AcceptedGraphClosure> accepted_graph_closure(const RuntimeClient& client, graph::NodeId node) {
  return control_reads_get<graph::AcceptedGraphClosure>(client, control_reads_interaction(node) + "/accepted-closure",
                                                        runtime_graph_answer_limit);
}

RuntimeTask<RuntimeAction> get_action(const RuntimeClient& client, graph::NodeId node, graph::ActionId action) {
  return control_reads_get_member<RuntimeAction>(
      client, control_reads_interaction(node) + "/actions/" + action.to_string(), "action");
}

RuntimeTask<nlohmann::json> get_layer(const RuntimeClient& client, graph::NodeId node, graph::LayerId layer) {
  return client.control_get(control_reads_interaction(node) + "/layers/" + layer.to_string(),
                            runtime_graph_answer_limit);
}

RuntimeTask<RuntimeLayerOwner> get_layer_owner(const RuntimeClient& client, graph::NodeId node, graph::LayerId layer) {
  return control_reads_get<RuntimeLayerOwner>(
      client, control_reads_interaction(node) + "/layers/" + layer.to_string() + "/owner");
}

RuntimeResult<RuntimeUrl> detail_asset_url(const RuntimeClient& client, graph::NodeId node, std::string_view asset_id,
                                           bool metadata_only, std::optional<std::uint64_t> expected_revision) {
  // Resolved with the trailing slash, so the asset id is appended after
  // resolution and no part of it is taken for a path step or a query.
  auto url = client.graph_endpoint("api/control/nodes/" + node.to_string() + "/detail-assets/");
  if (!url) return std::unexpected(std::move(url.error()));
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
  url->target += tail;
  url->text += tail;
  return url;
}

RuntimeTask<nlohmann::json> read_detail_asset(const RuntimeClient& client, graph::NodeId node, std::string asset_id,
                                              bool metadata_only, std::optional<std::uint64_t> expected_revision) {
  auto url = detail_asset_url(client, node, asset_id, metadata_only, expected_revision);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto sending = client.send(RuntimeRequest{"GET", std::move(*url), client.graph_control_token, std::nullopt,
                                            client.request_timeout, runtime_graph_answer_limit},
                             200);
  co_return co_await std::move(sending);
}

RuntimeTask<graph::LiveAnswer> accept_live_answer(const RuntimeClient& client, graph::NodeId node,
                                                  graph::ThreadId thread, graph::LiveAnswerRequest answer) {
  // Written by its own writer: the graph server checks the answer's
  // identity against what the request says.
  const graph::ControlLiveAnswerRequest body{.thread_id = thread, .answer = std::move(answer)};
  auto request = control_reads_request(client, "POST", control_reads_interaction(node) + "/live-answers",
                                       json::write_text(body), client.request_timeout);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sending = client.send(std::move(*request), 200);
  RuntimeResult<nlohmann::json> stored = co_await std::move(sending);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return read_answer<graph::LiveAnswer>(*stored);
}

RuntimeTask<graph::LiveAnswerPage> live_answers_after(const RuntimeClient& client, graph::NodeId node,
                                                      std::int64_t after_sequence) {
  return control_reads_get<graph::LiveAnswerPage>(
      client, control_reads_interaction(node) + "/live-answers?afterSequence=" + std::to_string(after_sequence),
      runtime_graph_answer_limit);
}

RuntimeTask<graph::LiveAnswerPresentation> live_answer_presentation(const RuntimeClient& client, graph::NodeId node,
                                                                    graph::LayerId layer) {
  return control_reads_get<graph::LiveAnswerPresentation>(
      client, control_reads_interaction(node) + "/live-answer-presentation/" + layer.to_string());
}

RuntimeTask<graph::GraphAction> canonical_input_action_occurrence(const RuntimeClient& client,
                                                                  std::optional<graph::ProjectId> destination_project,
                                                                  graph::ThreadId destination_thread,
                                                                  graph::PresentingInputOccurrence occurrence) {
  return control_reads_post<graph::GraphAction>(
      client, "api/control/input-action-occurrences/canonical",
      control_reads_occurrence_body(destination_project, destination_thread, occurrence));
}

RuntimeTask<RuntimeInputConsumerState> canonical_input_action_consumer_state(
    const RuntimeClient& client, std::optional<graph::ProjectId> destination_project,
    graph::ThreadId destination_thread, graph::PresentingInputOccurrence occurrence) {
  nlohmann::json body = control_reads_occurrence_body(destination_project, destination_thread, occurrence);
  body["includeConsumerState"] = true;
  return control_reads_post<RuntimeInputConsumerState>(client, "api/control/input-action-occurrences/canonical",
                                                       std::move(body));
}

RuntimeTask<std::vector<nlohmann::json>> imported_invocation_presentations(const RuntimeClient& client,
                                                                           graph::ThreadId thread) {
  auto getting = client.control_get(control_reads_presentations_path(thread), runtime_graph_answer_limit);
  RuntimeResult<nlohmann::json> answer = co_await std::move(getting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return control_reads_presentations(*answer);
}

TimedTask<std::vector<nlohmann::json>> imported_invocation_presentations_within(const RuntimeClient& client,
                                                                                graph::ThreadId thread,
                                                                                ReadDeadline deadline) {
  using Result = RuntimeResult<std::vector<nlohmann::json>>;
  auto request = control_reads_request(client, "GET", control_reads_presentations_path(thread), std::nullopt,
                                       client.request_timeout);
  if (!request) co_return Result(std::unexpected(std::move(request.error())));
  request->answer_limit = runtime_graph_answer_limit;
  auto sending = send_within_deadline(client, std::move(*request), 200, deadline);
  Timed<nlohmann::json> answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return Result(std::unexpected(std::move(answer->error())));
  co_return control_reads_presentations(**answer);
}

RuntimeTask<void> remove_imported_conversation(const RuntimeClient& client, std::string import_id) {
  nlohmann::json body = nlohmann::json::object();
  body["importId"] = std::move(import_id);
  auto request =
      control_reads_request(client, "DELETE", "api/control/conversation-imports", compact_json(body), std::nullopt);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sending = client.send(std::move(*request), 200);
  RuntimeResult<nlohmann::json> answer = co_await std::move(sending);
  // The 200 is the removal; what its body says is not looked at.
  if (!answer && answer.error().get_if<RuntimeError::ResponseDecode>() == nullptr) {
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return RuntimeResult<void>();
}

}  // namespace vostrek::app_server::runtime
