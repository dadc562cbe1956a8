#pragma once
// Contexts of a new interaction (nodes the user points at, with
// annotations), the stored context action, and the version-1 digest of an
// interaction's text and contexts that both programs compute.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/ids.h"
#include "graph/model/record_state.h"
#include "support/json/enum.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// One occurrence of a node: as shown in one layer of one interaction.
struct InteractionContextTarget {
  NodeId node_id;
  NodeId source_interaction_node_id;
  LayerId source_layer_id;

  friend bool operator==(const InteractionContextTarget&, const InteractionContextTarget&) = default;
};

struct InteractionContextDraft {
  InteractionContextTarget target;
  std::vector<std::string> annotations;  // exactly as received, never trimmed

  friend bool operator==(const InteractionContextDraft&, const InteractionContextDraft&) = default;
};

// A context as stored: an action of its own, sourced at the new
// interaction node.
struct InteractionContextAction {
  ActionId id;
  std::string type;  // "interaction.context"
  NodeId source_node_id;
  InteractionContextTarget target;
  std::vector<std::string> annotations;
  RecordState state = RecordState::accepted;

  friend bool operator==(const InteractionContextAction&, const InteractionContextAction&) = default;
};

inline constexpr std::string_view interaction_input_digest_prefix = "sha256:v1:";

// "sha256:v1:" and the SHA-256 of
// {"schemaVersion":1,"text":…,"contexts":[{"target":{…},"annotations":[…]}]}
// written compactly in exactly this member order. The compact writer cannot
// fail on texts that were read as JSON, so there is no error to return.
std::string interaction_input_digest(std::string_view text, std::span<const InteractionContextDraft> contexts);

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::InteractionContextTarget> {
  static constexpr std::string_view name = "InteractionContextTarget";
  static constexpr auto members = json::members(
      json::required("nodeId", &graph::InteractionContextTarget::node_id),
      json::required("sourceInteractionNodeId", &graph::InteractionContextTarget::source_interaction_node_id),
      json::required("sourceLayerId", &graph::InteractionContextTarget::source_layer_id));
};

template <>
struct Shape<graph::InteractionContextDraft> {
  static constexpr std::string_view name = "InteractionContextDraft";
  static constexpr auto members =
      json::members(json::required("target", &graph::InteractionContextDraft::target),
                    json::defaulted("annotations", &graph::InteractionContextDraft::annotations));
};

template <>
struct Shape<graph::InteractionContextAction> {
  static constexpr std::string_view name = "InteractionContextAction";
  static constexpr auto members =
      json::members(json::required("id", &graph::InteractionContextAction::id),
                    json::required("type", &graph::InteractionContextAction::type),
                    json::required("sourceNodeId", &graph::InteractionContextAction::source_node_id),
                    json::required("target", &graph::InteractionContextAction::target),
                    json::required("annotations", &graph::InteractionContextAction::annotations),
                    json::required("state", &graph::InteractionContextAction::state));
};

}  // namespace vostrek::json
