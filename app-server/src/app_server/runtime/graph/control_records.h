#pragma once
// The small answer records of the runtime client's own control and harness
// calls. Their ids are plain integers read without the positivity check of
// the graph's row ids: the graph server has already vouched for them, and a
// caller that compares them with its own rows finds a mismatch anyway.
// Members not listed are skipped; "or null" members read null as none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/invocation.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {

// The invoked action an interaction was created for.
struct PreparedInvocation {
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_action_id = 0;

  friend bool operator==(const PreparedInvocation&, const PreparedInvocation&) = default;
};

// GET "api/control/interactions/{}".
struct RuntimeInteractionMetadata {
  std::int64_t node_id = 0;
  std::optional<PreparedInvocation> invocation;
  std::optional<graph::GraphInvocation> durable_invocation;
  bool has_completion_contract = false;
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;

  friend bool operator==(const RuntimeInteractionMetadata&, const RuntimeInteractionMetadata&) = default;
};

// The consumer state of a canonical input-action occurrence.
struct RuntimeInputConsumerState {
  bool composer_eligible = false;
  bool editable = false;

  friend bool operator==(const RuntimeInputConsumerState&, const RuntimeInputConsumerState&) = default;
};

// The "action" member of an action read; kind, relation and state stay the
// graph server's texts.
struct RuntimeAction {
  std::int64_t source_node_id = 0;
  std::int64_t id = 0;
  std::optional<std::int64_t> source_layer_id;
  std::optional<std::string> relation;
  std::optional<std::int64_t> target_layer_id;
  std::string kind;
  std::optional<std::string> interaction_text;
  std::vector<std::int64_t> input_action_ids;
  std::optional<bool> reusable;
  std::optional<std::int64_t> resolved_invoke_interaction_id;
  std::string state;

  friend bool operator==(const RuntimeAction&, const RuntimeAction&) = default;
};

// GET "api/control/interactions/{}/layers/{}/owner".
struct RuntimeLayerOwner {
  std::int64_t layer_id = 0;
  std::int64_t owner_interaction_node_id = 0;

  friend bool operator==(const RuntimeLayerOwner&, const RuntimeLayerOwner&) = default;
};

// The harness service's answer when an invoked completion starts.
struct RuntimeInvokedCompletionStart {
  std::int64_t completion_id = 0;
  // A JSON object; anything else but null refuses the answer.
  std::optional<nlohmann::json> attachment;

  friend bool operator==(const RuntimeInvokedCompletionStart&, const RuntimeInvokedCompletionStart&) = default;
};

// The node of an interaction creation answer.
struct GraphNodeResponse {
  std::int64_t id = 0;

  friend bool operator==(const GraphNodeResponse&, const GraphNodeResponse&) = default;
};

// The answer of the capability binding route.
struct RemintCapabilityResponse {
  std::string graph_token;
  std::optional<std::uint64_t> authority_epoch;

  friend bool operator==(const RemintCapabilityResponse&, const RemintCapabilityResponse&) = default;
};

namespace control_records {
// A JSON object kept as it is; other kinds fail "expected a map".
bool read_object(json::Reader& in, nlohmann::json& out);
void write_object(json::Writer& out, const nlohmann::json& value);
}  // namespace control_records

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::PreparedInvocation> {
  using T = app_server::runtime::PreparedInvocation;
  static constexpr std::string_view name = "PreparedInvocation";
  static constexpr auto members =
      json::members(json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
                    json::required("sourceActionId", &T::source_action_id));
};

template <>
struct Shape<app_server::runtime::RuntimeInteractionMetadata> {
  using T = app_server::runtime::RuntimeInteractionMetadata;
  static constexpr std::string_view name = "RuntimeInteractionMetadata";
  static constexpr auto members = json::members(
      json::required("nodeId", &T::node_id), json::optional("invocation", &T::invocation),
      json::optional("durableInvocation", &T::durable_invocation),
      json::defaulted("hasCompletionContract", &T::has_completion_contract),
      json::optional("inputIdentity", &T::input_identity), json::optional("inputDigest", &T::input_digest));
};

template <>
struct Shape<app_server::runtime::RuntimeInputConsumerState> {
  using T = app_server::runtime::RuntimeInputConsumerState;
  static constexpr std::string_view name = "RuntimeInputConsumerState";
  static constexpr auto members = json::members(json::required("composerEligible", &T::composer_eligible),
                                                json::required("editable", &T::editable));
};

template <>
struct Shape<app_server::runtime::RuntimeAction> {
  using T = app_server::runtime::RuntimeAction;
  static constexpr std::string_view name = "RuntimeAction";
  static constexpr auto members =
      json::members(json::required("sourceNodeId", &T::source_node_id), json::required("id", &T::id),
                    json::optional("sourceLayerId", &T::source_layer_id), json::optional("relation", &T::relation),
                    json::optional("targetLayerId", &T::target_layer_id), json::required("kind", &T::kind),
                    json::optional("interactionText", &T::interaction_text),
                    json::defaulted("inputActionIds", &T::input_action_ids), json::optional("reusable", &T::reusable),
                    json::optional("resolvedInvokeInteractionId", &T::resolved_invoke_interaction_id),
                    json::required("state", &T::state));
};

template <>
struct Shape<app_server::runtime::RuntimeLayerOwner> {
  using T = app_server::runtime::RuntimeLayerOwner;
  static constexpr std::string_view name = "RuntimeLayerOwner";
  static constexpr auto members = json::members(
      json::required("layerId", &T::layer_id), json::required("ownerInteractionNodeId", &T::owner_interaction_node_id));
};

template <>
struct Shape<app_server::runtime::RuntimeInvokedCompletionStart> {
  using T = app_server::runtime::RuntimeInvokedCompletionStart;
  static constexpr std::string_view name = "RuntimeInvokedCompletionStart";
  static constexpr auto members =
      json::members(json::required("completionId", &T::completion_id),
                    json::optional("attachment", &T::attachment,
                                   json::with(&app_server::runtime::control_records::read_object,
                                              &app_server::runtime::control_records::write_object)));
};

template <>
struct Shape<app_server::runtime::GraphNodeResponse> {
  using T = app_server::runtime::GraphNodeResponse;
  static constexpr std::string_view name = "GraphNodeResponse";
  static constexpr auto members = json::members(json::required("id", &T::id));
};

template <>
struct Shape<app_server::runtime::RemintCapabilityResponse> {
  using T = app_server::runtime::RemintCapabilityResponse;
  static constexpr std::string_view name = "RemintCapabilityResponse";
  static constexpr auto members = json::members(json::required("graphToken", &T::graph_token),
                                                json::optional("authorityEpoch", &T::authority_epoch));
};

}  // namespace vostrek::json
