#pragma once
// The bodies the app server sends to create an interaction and to prepare a
// user's invocation of an action, and the answer of the creation route.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph_server/api/api_error.h"
#include "graph_server/routes/capabilities/capability_records.h"
#include "graph/model/context.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/node.h"
#include "graph_server/state/runtime_authority.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// Unknown members are ignored. A member that may be null takes null as
// absent; a defaulted member refuses null.
struct CreateInteractionRequest {
  std::optional<graph::ProjectId> project_id;
  graph::ThreadId thread_id;
  std::string text;
  std::optional<graph::InteractionInvocation> invocation;
  std::optional<graph::NodeId> prepared_interaction_node;
  std::vector<graph::InteractionContextDraft> contexts;
  std::vector<graph::SubmittedInputDraft> submitted_inputs;
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;
  bool mint_capability = true;
  bool personal_presentation_profile = false;
  GraphCapabilityProfile graph_capability_profile;
};

struct CreateInteractionResponse {
  graph::GraphNode node;
  // Empty when no capability was minted.
  std::string graph_token;
  std::vector<graph::InteractionContextAction> context_actions;
  std::vector<graph::InteractionInputChild> input_children;  // left out when empty
  std::optional<std::string> input_identity;                 // echoed when given
  std::optional<std::string> input_digest;                   // echoed when given
};

// Unknown members are refused.
struct PrepareUserInvocationRequest {
  std::optional<graph::LayerId> presenting_layer_id;
  graph::NodeId source_interaction_node_id;
  graph::ActionId action_id;
  std::string invocation_key;
  std::vector<graph::SubmittedInputDraft> submitted_inputs;
};

// The six ways an interaction comes into being.
enum class CreationMode {
  prepared,            // take up a node a durable invocation prepared
  profile,             // the personal-presentation profile interaction
  identified_context,  // identity and digest, contexts only
  identified_inputs,   // identity and digest with submitted inputs
  contexts,            // contexts without identity or invocation
  plain,               // an invocation (contexts allowed), or text alone
};

// The intake checks, in their order, before the graph is touched: the mode,
// or the first refusal (422 "invalid_request" with its text). The profile
// identity's prefix is checked by the profile creation itself.
[[nodiscard]] std::expected<CreationMode, ApiError> select_creation_mode(const CreateInteractionRequest& request);

}  // namespace vostrek::graph_server

namespace vostrek::json {

// The positional form needs the first three values ("projectId" may be null
// there but not left off); the rest default.
template <>
struct Shape<graph_server::CreateInteractionRequest> {
  using T = graph_server::CreateInteractionRequest;
  static constexpr std::string_view name = "CreateInteractionRequest";
  static constexpr auto members = json::members(
      json::optional("projectId", &T::project_id), json::required("threadId", &T::thread_id),
      json::required("text", &T::text), json::optional("invocation", &T::invocation, json::may_be_left_off),
      json::optional("preparedInteractionNode", &T::prepared_interaction_node, json::may_be_left_off),
      json::defaulted("contexts", &T::contexts), json::defaulted("submittedInputs", &T::submitted_inputs),
      json::optional("inputIdentity", &T::input_identity, json::may_be_left_off),
      json::optional("inputDigest", &T::input_digest, json::may_be_left_off),
      json::defaulted("mintCapability", &T::mint_capability, true),
      json::defaulted("personalPresentationProfile", &T::personal_presentation_profile, false),
      json::defaulted("graphCapabilityProfile", &T::graph_capability_profile));
};

template <>
struct Shape<graph_server::CreateInteractionResponse> {
  using T = graph_server::CreateInteractionResponse;
  static constexpr std::string_view name = "CreateInteractionResponse";
  static constexpr auto members =
      json::members(json::required("node", &T::node), json::required("graphToken", &T::graph_token),
                    json::required("contextActions", &T::context_actions),
                    json::defaulted("inputChildren", &T::input_children, json::omit),
                    json::optional("inputIdentity", &T::input_identity, json::omit),
                    json::optional("inputDigest", &T::input_digest, json::omit));
};

template <>
struct Shape<graph_server::PrepareUserInvocationRequest> {
  using T = graph_server::PrepareUserInvocationRequest;
  static constexpr std::string_view name = "PrepareUserInvocationRequest";
  static constexpr auto members =
      json::members(json::optional("presentingLayerId", &T::presenting_layer_id),
                    json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
                    json::required("actionId", &T::action_id), json::required("invocationKey", &T::invocation_key),
                    json::defaulted("submittedInputs", &T::submitted_inputs));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
