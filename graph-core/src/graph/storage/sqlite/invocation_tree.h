#pragma once
// Reads of `durable_invocations` across a whole conversation: the tree of
// invocations reached from a list of interactions, and the single-call
// invoke actions on a set of nodes that have been used up. Run on the
// caller's transaction so that they agree with its other reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/error.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::invocation_tree {

// Ids of the invocations made by the interactions (a JSON array of ids) or,
// to any depth, by the child interactions those invocations started; each
// once, ascending. One recursive query whatever the depth.
[[nodiscard]] GraphResult<std::vector<std::int64_t>> reached_from(sqlite::Session& session,
                                                                  const std::string& interactions);

// The stored child interaction of the invocation, unchecked; none without
// a row.
[[nodiscard]] GraphResult<std::optional<std::int64_t>> child(sqlite::Session& session, std::int64_t invocation);

// Accepted single-call invoke actions on the nodes (a JSON array of ids)
// that already have an invocation, ascending; Internal "Invalid Invoke
// identity" / "Invalid Invoke source identity" for a non-positive id.
[[nodiscard]] GraphResult<std::vector<ExhaustedInvocationAction>> exhausted(sqlite::Session& session,
                                                                            const std::string& nodes);

}  // namespace vostrek::graph::storage::invocation_tree
