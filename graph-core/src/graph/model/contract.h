#pragma once
// Completion contracts: what the completion of one interaction was asked
// (text, contexts, answers, durable invocations) and what it is bound to
// (authorities, return requirements), sealed once with a digest over its
// content and checked by every reader before it is relied on.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "graph/model/permission.h"
#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::graph {

inline constexpr std::uint32_t completion_contract_schema_version = 1;
inline constexpr std::string_view completion_contract_digest_prefix = "sha256:v1:";

inline constexpr std::string_view contract_mismatch_text = "Missing, incompatible, or mismatched CompletionContract.";
inline constexpr std::string_view contract_requirement_text = "CompletionContract requirement lacks authority.";
inline constexpr std::string_view contract_unsupported_text = "Unsupported CompletionContract description.";

// One context of the interaction: its target node and annotations.
struct CompletionContractContext {
  NodeId node_id;
  std::vector<std::string> annotations;

  friend bool operator==(const CompletionContractContext&, const CompletionContractContext&) = default;
};

// One submitted input: the question as it was asked and its answer.
struct CompletionContractAnswer {
  NodeId source_node_id;
  ActionId source_action_id;
  InputAction question;
  SubmittedInputValue value;

  friend bool operator==(const CompletionContractAnswer&, const CompletionContractAnswer&) = default;
};

// A durable invocation whose child interaction this is.
struct CompletionInvocationReference {
  std::int64_t invocation_id = 0;  // carried as stored; its sign is not checked
  NodeId source_completion_id;
  ActionId source_action_id;
  NodeId parent_node_id;
  // The invoked action as it was stored; never interpreted here.
  nlohmann::json action_snapshot;

  friend bool operator==(const CompletionInvocationReference&, const CompletionInvocationReference&) = default;
};

struct CompletionContractInput {
  std::string text;
  std::vector<CompletionContractContext> context;
  std::vector<CompletionContractAnswer> answers;
  std::vector<CompletionInvocationReference> invocation_references;  // ascending invocation id

  friend bool operator==(const CompletionContractInput&, const CompletionContractInput&) = default;
};

// "navigate.response": the completion must answer this node with navigation.
struct NavigateResponse {
  NodeId node_id;

  friend bool operator==(const NavigateResponse&, const NavigateResponse&) = default;
};

using CompletionReturnRequirement = std::variant<NavigateResponse>;

struct CompletionContract {
  std::uint32_t schema_version = completion_contract_schema_version;
  NodeId interaction_node_id;
  CompletionContractInput input;
  std::vector<InteractionPermission> authorities;
  std::vector<CompletionReturnRequirement> return_requirements;
  // Empty until sealed.
  std::string digest;

  // An unsealed contract of the current schema whose return requirements
  // are one "navigate.response" per "navigate.add" authority, in order.
  static CompletionContract build(NodeId interaction_node_id, CompletionContractInput input,
                                  std::vector<InteractionPermission> authorities);

  // "sha256:v1:" and the SHA-256 of the contract without its "digest",
  // written compactly with the members of every object sorted by name. The
  // stored digest plays no part. Internal with the JSON library's message
  // when the contract has no JSON form (a text that is not UTF-8).
  [[nodiscard]] GraphResult<std::string> computed_digest() const;

  // The same contract with its digest replaced by the computed one.
  [[nodiscard]] static GraphResult<CompletionContract> seal(CompletionContract contract);

  // Forbidden when the schema is not 1, the digest does not match, or a
  // requirement has no "navigate.add" authority for its node; the first
  // failed rule is reported.
  [[nodiscard]] GraphResult<void> validate() const;

  friend bool operator==(const CompletionContract&, const CompletionContract&) = default;
};

// Reads a stored contract text; any reading fault becomes Forbidden
// "Unsupported CompletionContract description." (the reader's own message
// is dropped). The contract is not validated here.
[[nodiscard]] GraphResult<CompletionContract> parse_stored_contract(std::string_view text);

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::CompletionContractContext> {
  using T = graph::CompletionContractContext;
  static constexpr std::string_view name = "CompletionContractContext";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::required("annotations", &T::annotations));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::CompletionContractAnswer> {
  using T = graph::CompletionContractAnswer;
  static constexpr std::string_view name = "CompletionContractAnswer";
  static constexpr auto members = json::members(
      json::required("sourceNodeId", &T::source_node_id), json::required("sourceActionId", &T::source_action_id),
      json::required("question", &T::question), json::required("value", &T::value));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::CompletionInvocationReference> {
  using T = graph::CompletionInvocationReference;
  static constexpr std::string_view name = "CompletionInvocationReference";
  static constexpr auto members = json::members(
      json::required("invocationId", &T::invocation_id), json::required("sourceCompletionId", &T::source_completion_id),
      json::required("sourceActionId", &T::source_action_id), json::required("parentNodeId", &T::parent_node_id),
      json::required("actionSnapshot", &T::action_snapshot));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::CompletionContractInput> {
  using T = graph::CompletionContractInput;
  static constexpr std::string_view name = "CompletionContractInput";
  static constexpr auto members = json::members(
      json::required("text", &T::text), json::required("context", &T::context), json::required("answers", &T::answers),
      json::required("invocationReferences", &T::invocation_references));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::NavigateResponse> {
  static constexpr std::string_view name = "NavigateResponse";
  static constexpr auto members = json::members(json::required("nodeId", &graph::NavigateResponse::node_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Tagged<graph::CompletionReturnRequirement> {
  static constexpr std::string_view name = "CompletionReturnRequirement";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"navigate.response"};
  static constexpr bool app_array_form = true;
};

template <>
struct Shape<graph::CompletionContract> {
  using T = graph::CompletionContract;
  static constexpr std::string_view name = "CompletionContract";
  static constexpr auto members = json::members(
      json::required("schemaVersion", &T::schema_version), json::required("interactionNodeId", &T::interaction_node_id),
      json::required("input", &T::input), json::required("authorities", &T::authorities),
      json::required("returnRequirements", &T::return_requirements), json::required("digest", &T::digest));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
