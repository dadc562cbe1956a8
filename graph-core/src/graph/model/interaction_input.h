#pragma once
// The whole input of one interaction as agents and the app server read it:
// the interaction node, its completion contract and permissions, the
// contexts the user attached and the submitted inputs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/contract.h"
#include "graph/model/icon.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/node.h"
#include "graph/model/permission.h"
#include "graph/model/record_state.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// The short form of a graph node inside an interaction input.
struct InteractionInputNode {
  NodeId id;
  std::string kind;
  std::string icon;  // icon text; an image reference is written as an object
  std::string title;
  std::string detail;
  RecordState state = RecordState::draft;

  // Keeps the six members; client key, leased action, authored detail and
  // artifact are dropped.
  static InteractionInputNode from(GraphNode&& node);

  friend bool operator==(const InteractionInputNode&, const InteractionInputNode&) = default;
};

inline constexpr std::string_view interaction_context_type = "interaction.context";

// One context of a stored interaction, with the node it points at.
struct InteractionContext {
  std::string type = std::string(interaction_context_type);
  InteractionInputNode target_node;
  std::vector<std::string> annotations;  // stored order

  friend bool operator==(const InteractionContext&, const InteractionContext&) = default;
};

inline constexpr std::string_view sealed_contract_status = "sealed";

// The status a reader takes when the member is missing: "legacy".
constexpr std::string_view legacy_contract_status() noexcept { return "legacy"; }

struct InteractionInput {
  std::optional<CompletionContract> completion_contract;
  // "sealed" when the completion state records a contract digest.
  std::string completion_contract_status = std::string(legacy_contract_status());
  std::optional<InteractionPermissions> interaction_permissions;
  InteractionInputNode interaction;
  std::vector<InteractionContext> contexts;      // stored order
  std::vector<SubmittedInput> submitted_inputs;  // canonical order

  // The record as the store assembles it: the status follows
  // `contract_digest_recorded` and the submitted inputs are put in their
  // canonical order, so the listing does not depend on the stored order.
  static InteractionInput assemble(GraphNode interaction, std::optional<CompletionContract> contract,
                                   bool contract_digest_recorded, std::optional<InteractionPermissions> permissions,
                                   std::vector<InteractionContext> contexts,
                                   std::vector<SubmittedInput> submitted_inputs);

  friend bool operator==(const InteractionInput&, const InteractionInput&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::InteractionInputNode> {
  using T = graph::InteractionInputNode;
  static constexpr std::string_view name = "InteractionInputNode";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("kind", &T::kind),
                    json::required("icon", &T::icon, graph::icon::wire), json::required("title", &T::title),
                    json::required("detail", &T::detail), json::required("state", &T::state));
};

template <>
struct Shape<graph::InteractionContext> {
  using T = graph::InteractionContext;
  static constexpr std::string_view name = "InteractionContext";
  static constexpr auto members =
      json::members(json::required("type", &T::type), json::required("targetNode", &T::target_node),
                    json::required("annotations", &T::annotations));
};

template <>
struct Shape<graph::InteractionInput> {
  using T = graph::InteractionInput;
  static constexpr std::string_view name = "InteractionInput";
  static constexpr auto members = json::members(
      json::optional("completionContract", &T::completion_contract, json::omit),
      json::defaulted("completionContractStatus", &T::completion_contract_status, graph::legacy_contract_status()),
      json::optional("interactionPermissions", &T::interaction_permissions, json::omit),
      json::required("interaction", &T::interaction), json::defaulted("contexts", &T::contexts, json::app_required),
      json::defaulted("submittedInputs", &T::submitted_inputs, json::omit));
};

}  // namespace vostrek::json
