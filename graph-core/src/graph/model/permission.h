#pragma once
// The exact graph operations that one interaction's completion may perform.
// Stored once per interaction as compact JSON; always written as version
// "2", while version "1" descriptions are still read.
#include <string_view>
#include <variant>
#include <vector>

#include "graph/model/ids.h"
#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::graph {

// "invoke.resolve": the completion may resolve this invoke action.
struct InvokeResolve {
  ActionId action_id;
  friend bool operator==(const InvokeResolve&, const InvokeResolve&) = default;
};

// "navigate.add": the completion may add navigation to this node.
struct NavigateAdd {
  NodeId node_id;
  friend bool operator==(const NavigateAdd&, const NavigateAdd&) = default;
};

// Two entries are equal only as the same kind with the same id.
using InteractionPermission = std::variant<InvokeResolve, NavigateAdd>;

// Entries keep their written order; repeats are kept.
struct InteractionPermissionsV2 {
  bool enabled = false;
  std::vector<InteractionPermission> permissions;
  friend bool operator==(const InteractionPermissionsV2&, const InteractionPermissionsV2&) = default;
};

// The earlier form: answers `permits` like V2 but asks for no navigate
// responses.
struct InteractionPermissionsV1 {
  bool enabled = false;
  std::vector<InteractionPermission> permissions;
  friend bool operator==(const InteractionPermissionsV1&, const InteractionPermissionsV1&) = default;
};

using InteractionPermissions = std::variant<InteractionPermissionsV2, InteractionPermissionsV1>;

// True when the description is enabled and lists an entry equal to
// `permission`; the version plays no part.
bool permits(const InteractionPermissions& description, const InteractionPermission& permission);

// The nodes the completion must answer with navigate responses: the
// "navigate.add" nodes of an enabled version "2" description, ascending and
// without repeats; empty for version "1" or a disabled description.
std::vector<NodeId> required_response_sources(const InteractionPermissions& description);

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::InvokeResolve> {
  static constexpr std::string_view name = "InvokeResolve";
  static constexpr auto members = json::members(json::required("actionId", &graph::InvokeResolve::action_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::NavigateAdd> {
  static constexpr std::string_view name = "NavigateAdd";
  static constexpr auto members = json::members(json::required("nodeId", &graph::NavigateAdd::node_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Tagged<graph::InteractionPermission> {
  static constexpr std::string_view name = "InteractionPermission";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"invoke.resolve", "navigate.add"};
  static constexpr bool app_array_form = true;
};

template <>
struct Shape<graph::InteractionPermissionsV2> {
  static constexpr std::string_view name = "InteractionPermissionsV2";
  static constexpr auto members =
      json::members(json::required("enabled", &graph::InteractionPermissionsV2::enabled),
                    json::required("permissions", &graph::InteractionPermissionsV2::permissions));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::InteractionPermissionsV1> {
  static constexpr std::string_view name = "InteractionPermissionsV1";
  static constexpr auto members =
      json::members(json::required("enabled", &graph::InteractionPermissionsV1::enabled),
                    json::required("permissions", &graph::InteractionPermissionsV1::permissions));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Tagged<graph::InteractionPermissions> {
  static constexpr std::string_view name = "InteractionPermissions";
  static constexpr std::string_view tag = "version";
  static constexpr std::string_view variants[] = {"2", "1"};
  static constexpr std::string_view alternative_names[] = {"V2", "V1"};
  static constexpr bool app_array_form = true;
};

}  // namespace vostrek::json
