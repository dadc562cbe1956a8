#pragma once
// Reads of durable invocations: those of an action, over the interaction's
// handle, and the one behind a child interaction, for trusted control.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/invocation.h"

namespace vostrek::graph {

class GraphDatabase;
class GraphWriter;

namespace reads {

// The durable invocations of an action this interaction can read, after
// the authority check in the same read transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<GraphInvocation>>> action_invocations(
    const GraphWriter& writer, ActionId id);

// The durable invocation whose child is `child`, if any.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<GraphInvocation>>> durable_invocation(
    const GraphDatabase& database, NodeId child);

}  // namespace reads
}  // namespace vostrek::graph
