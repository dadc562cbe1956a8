/*
 * Decides whether a completion may use one grant, passing authority, target, active state and held
 * grant in turn and returning the first error met.
 */
#include "graph/permissions.h"

#include <utility>

#include "graph/storage/sqlite/permissions.h"

namespace vostrek::graph {

GraphResult<void> authorize_permission(sqlite::Session& session, const InteractionScope& scope,
                                       const InteractionPermission& permission) {
  if (auto authority = scope.require_active_authority(session); !authority) {
    return std::unexpected(std::move(authority.error()));
  }
  if (auto target = storage::permissions::check_target(session, scope.reader_scope(), permission); !target) {
    return std::unexpected(std::move(target.error()));
  }
  auto active = storage::permissions::active_native(session, scope.root);
  if (!active) return std::unexpected(std::move(active.error()));
  auto held = storage::permissions::granted(session, scope.root, permission);
  if (!held) return std::unexpected(std::move(held.error()));
  // Tested after both reads, so a failed read is reported as its own error, not as Forbidden. An
  // imported scope is refused even when the grant is active and held.
  if (scope.imported || !*active || !*held) {
    return std::unexpected(GraphError::forbidden(storage::permissions::not_authorized_text));
  }
  return {};
}

}  // namespace vostrek::graph
