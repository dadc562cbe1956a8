#pragma once
// The conversation snapshot: everything the graph holds for a list of
// interaction roots, read in one read transaction so that the closures,
// the invocation tree and the exhausted actions describe one moment.
//
//   auto snapshot = co_await completion::read_conversation_snapshot(database, {root, other});
//
// The first failure ends the read (rolled back, nothing partial returned).
// A root without accepted output is no failure: its closure is absent.
#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/ids.h"

namespace vostrek::graph {
class GraphDatabase;
}

namespace vostrek::graph::completion {

// More roots than this are refused before anything is read.
inline constexpr std::size_t max_conversation_roots = 10000;
inline constexpr std::string_view too_many_roots_code = "too_many_interactions";
inline constexpr std::string_view too_many_roots_message = "At most 10000 interaction roots may be read together.";

// Every root must be an accepted user-interaction node (Forbidden "graph
// writer requires an accepted user-interaction node" otherwise, for the
// whole read). Invocations are those made by a root or, to any depth, by a
// child interaction an invocation started; their children's closures are
// not added to `closures`. Inconsistent rows are Internal.
[[nodiscard]] boost::asio::awaitable<GraphResult<ConversationGraphSnapshot>> read_conversation_snapshot(
    const GraphDatabase& database, std::vector<NodeId> roots);

}  // namespace vostrek::graph::completion
