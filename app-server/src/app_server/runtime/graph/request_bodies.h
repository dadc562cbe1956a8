#pragma once
// The bodies the runtime client sends to the graph server's control
// routes, one record each. Members are declared in name order, the order
// these bodies have always been sent in; a member held as a generic value
// (a record passed through as the value it was read as) is written with its
// objects' members in name order at every depth.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/control_records.h"
#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {

// DELETE "api/control/capabilities": one token.
struct TokenRevocation {
  std::string graph_token;
};

// DELETE "api/control/capabilities": every token bound to a node; the
// graph server names the node "node", as in every capability body.
struct NodeRevocation {
  graph::NodeId node;
};

// DELETE "api/control/conversation-imports".
struct ImportRemoval {
  std::string import_id;
};

// POST "api/control/input-action-occurrences/canonical"; the consumer
// state is asked for only when wanted.
struct CanonicalOccurrenceRequest {
  std::optional<graph::ProjectId> destination_project_id;
  graph::ThreadId destination_thread_id;
  bool include_consumer_state = false;
  nlohmann::json occurrence;
  // Asked before an answer is committed: the graph server refuses an
  // occurrence whose answer can no longer change (already delivered).
  bool require_editable = false;
};

// POST "api/control/accepted-closures".
struct AcceptedClosuresRequest {
  std::vector<std::int64_t> interaction_node_ids;
};

// POST "api/control/resolved-invoke-roots" and
// "api/control/attached-navigation-roots".
struct CompletionIdsRequest {
  std::vector<std::int64_t> completion_ids;
};

// POST "api/control/interactions/{}/personal-presentation" and
// "api/control/personal-presentation/versions".
struct PresentationVersionRequest {
  graph::NodeId version_interaction_node_id;
};

// POST "api/control/durable-invocations/prepare".
struct UserInvocationPreparation {
  graph::ActionId action_id;
  std::string invocation_key;
  std::optional<graph::LayerId> presenting_layer_id;
  graph::NodeId source_interaction_node_id;
  std::vector<nlohmann::json> submitted_inputs;
};

// POST "api/control/interactions"; every member is sent, null when none.
struct InteractionCreation {
  std::vector<nlohmann::json> contexts;
  std::optional<std::string> input_digest;
  std::optional<std::string> input_identity;
  nlohmann::json invocation;  // null without a prepared invocation
  bool mint_capability = false;
  std::optional<graph::NodeId> prepared_interaction_node;
  std::optional<std::int64_t> project_id;
  std::vector<nlohmann::json> submitted_inputs;
  std::string text;
  std::int64_t thread_id = 0;
};

// POST "api/control/interactions" as a lookup: the creation an invoked
// child was made with, so the graph server answers its existing node.
struct InteractionLookup {
  PreparedInvocation invocation;
  bool mint_capability = false;
  std::optional<std::int64_t> project_id;  // null without a project
  std::string text;
  std::int64_t thread_id = 0;
};

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::TokenRevocation> {
  using T = app_server::runtime::TokenRevocation;
  static constexpr std::string_view name = "TokenRevocation";
  static constexpr auto members = json::members(json::required("graphToken", &T::graph_token));
};

template <>
struct Shape<app_server::runtime::NodeRevocation> {
  using T = app_server::runtime::NodeRevocation;
  static constexpr std::string_view name = "NodeRevocation";
  static constexpr auto members = json::members(json::required("node", &T::node));
};

template <>
struct Shape<app_server::runtime::ImportRemoval> {
  using T = app_server::runtime::ImportRemoval;
  static constexpr std::string_view name = "ImportRemoval";
  static constexpr auto members = json::members(json::required("importId", &T::import_id));
};

template <>
struct Shape<app_server::runtime::CanonicalOccurrenceRequest> {
  using T = app_server::runtime::CanonicalOccurrenceRequest;
  static constexpr std::string_view name = "CanonicalOccurrenceRequest";
  static constexpr auto members =
      json::members(json::optional("destinationProjectId", &T::destination_project_id),
                    json::required("destinationThreadId", &T::destination_thread_id),
                    json::defaulted("includeConsumerState", &T::include_consumer_state, json::omit),
                    json::required("occurrence", &T::occurrence),
                    json::defaulted("requireEditable", &T::require_editable, json::omit));
};

template <>
struct Shape<app_server::runtime::AcceptedClosuresRequest> {
  using T = app_server::runtime::AcceptedClosuresRequest;
  static constexpr std::string_view name = "AcceptedClosuresRequest";
  static constexpr auto members = json::members(json::required("interactionNodeIds", &T::interaction_node_ids));
};

template <>
struct Shape<app_server::runtime::CompletionIdsRequest> {
  using T = app_server::runtime::CompletionIdsRequest;
  static constexpr std::string_view name = "CompletionIdsRequest";
  static constexpr auto members = json::members(json::required("completionIds", &T::completion_ids));
};

template <>
struct Shape<app_server::runtime::PresentationVersionRequest> {
  using T = app_server::runtime::PresentationVersionRequest;
  static constexpr std::string_view name = "PresentationVersionRequest";
  static constexpr auto members =
      json::members(json::required("versionInteractionNodeId", &T::version_interaction_node_id));
};

template <>
struct Shape<app_server::runtime::UserInvocationPreparation> {
  using T = app_server::runtime::UserInvocationPreparation;
  static constexpr std::string_view name = "UserInvocationPreparation";
  static constexpr auto members =
      json::members(json::required("actionId", &T::action_id), json::required("invocationKey", &T::invocation_key),
                    json::optional("presentingLayerId", &T::presenting_layer_id),
                    json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
                    json::required("submittedInputs", &T::submitted_inputs));
};

template <>
struct Shape<app_server::runtime::InteractionCreation> {
  using T = app_server::runtime::InteractionCreation;
  static constexpr std::string_view name = "InteractionCreation";
  static constexpr auto members = json::members(
      json::required("contexts", &T::contexts), json::optional("inputDigest", &T::input_digest),
      json::optional("inputIdentity", &T::input_identity), json::required("invocation", &T::invocation),
      json::required("mintCapability", &T::mint_capability),
      json::optional("preparedInteractionNode", &T::prepared_interaction_node),
      json::optional("projectId", &T::project_id), json::required("submittedInputs", &T::submitted_inputs),
      json::required("text", &T::text), json::required("threadId", &T::thread_id));
};

template <>
struct Shape<app_server::runtime::InteractionLookup> {
  using T = app_server::runtime::InteractionLookup;
  static constexpr std::string_view name = "InteractionLookup";
  static constexpr auto members =
      json::members(json::required("invocation", &T::invocation), json::required("mintCapability", &T::mint_capability),
                    json::optional("projectId", &T::project_id), json::required("text", &T::text),
                    json::required("threadId", &T::thread_id));
};

}  // namespace vostrek::json
