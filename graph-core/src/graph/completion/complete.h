#pragma once
// The agent's declaration that its work is done, over its interaction's
// handle.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphWriter;

namespace completion {

// Returns the completion's current to the root action's target (accepting
// the draft graph) and answers the accepted output; an already accepted
// output is answered again.
[[nodiscard]] boost::asio::awaitable<GraphResult<CompletionOutput>> complete(const GraphWriter& writer, NodeId node);

}  // namespace completion
}  // namespace vostrek::graph
