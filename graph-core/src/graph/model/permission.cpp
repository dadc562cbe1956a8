/*
 * Answers what a stored permission description allows and which nodes it obliges the completion to
 * respond to.
 */
#include "graph/model/permission.h"

#include <algorithm>
#include <ranges>

namespace vostrek::graph {

bool permits(const InteractionPermissions& description, const InteractionPermission& permission) {
  // Both versions have the same two members, so one generic lambda serves either.
  return std::visit(
      [&](const auto& listed) {
        return listed.enabled && std::ranges::find(listed.permissions, permission) != listed.permissions.end();
      },
      description);
}

std::vector<NodeId> required_response_sources(const InteractionPermissions& description) {
  const auto* v2 = std::get_if<InteractionPermissionsV2>(&description);
  if (v2 == nullptr || !v2->enabled) return {};
  std::vector<NodeId> sources;
  for (const InteractionPermission& entry : v2->permissions) {
    if (const auto* add = std::get_if<NavigateAdd>(&entry)) sources.push_back(add->node_id);
  }
  std::ranges::sort(sources);
  // `unique` drops only adjacent repeats, hence the sort first: b, a, b becomes a, b, b and then
  // a, b.
  const auto repeats = std::ranges::unique(sources);
  sources.erase(repeats.begin(), repeats.end());
  return sources;
}

}  // namespace vostrek::graph
