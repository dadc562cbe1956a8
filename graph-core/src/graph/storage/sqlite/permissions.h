#pragma once
// The grants a completion needs to reach outside its own draft graph:
// navigation on an attached node ("navigate.add") and resolving the invoke
// that started it ("invoke.resolve"). A sealed completion is judged by its
// contract's authorities, any other by its stored permission record.
#include <optional>
#include <string_view>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/permission.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::permissions {

inline constexpr std::string_view unsupported_text = "Unsupported interaction permission description.";
inline constexpr std::string_view not_attached_text = "Only a native accepted attached node may receive navigation.";
inline constexpr std::string_view not_authorized_text = "This interaction does not authorize the exact operation.";

// Absent when the interaction has no record (legacy: no grant at all).
[[nodiscard]] GraphResult<std::optional<InteractionPermissions>> read(sqlite::Session& session, NodeId interaction);

// The parts of the permission check that read the store (the authority
// check and the decision live in graph/permissions.h):
// The grant's target: a resolved invoke's native provenance, or an attached
// node (Forbidden not_attached_text) that the reader may see.
[[nodiscard]] GraphResult<void> check_target(sqlite::Session& session, const ReaderScope& reader,
                                             const InteractionPermission& permission);
// The completion is active and not of an imported conversation.
[[nodiscard]] GraphResult<bool> active_native(sqlite::Session& session, NodeId interaction);
// A sealed completion's contract lists the grant, or else its stored record
// permits it.
[[nodiscard]] GraphResult<bool> granted(sqlite::Session& session, NodeId interaction,
                                        const InteractionPermission& permission);

// Writes the version "2" record of a new completion inside its
// initialisation; writes nothing when the completion state already exists.
[[nodiscard]] GraphResult<void> prepare(sqlite::Session& session, NodeId interaction);
// The same when the caller has already read whether the state exists
// (`initialised`); the record written, none when nothing was.
[[nodiscard]] GraphResult<std::optional<InteractionPermissions>> prepare(sqlite::Session& session, NodeId interaction,
                                                                         bool initialised);

}  // namespace vostrek::graph::storage::permissions
