#pragma once
// Whether an acting completion may reach outside its own draft graph with
// one grant ("navigate.add" on an attached node, "invoke.resolve" of the
// invoke that started it).
#include "graph/error.h"
#include "graph/model/permission.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

// Nothing when the acting interaction, still active and native, holds
// exactly this grant; Forbidden otherwise (or the error of the authority
// check, the provenance check, the node read or the contract proof). Runs
// on the caller's connection or transaction; blocks.
[[nodiscard]] GraphResult<void> authorize_permission(sqlite::Session& session, const InteractionScope& scope,
                                                     const InteractionPermission& permission);

}  // namespace vostrek::graph
