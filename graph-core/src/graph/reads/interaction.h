#pragma once
// Reads of the interaction itself over its handle: the authority, the
// input it was started with, the state of its completion and the output
// that completion accepted.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/interaction_input.h"

namespace vostrek::graph {

class GraphDatabase;
class GraphWriter;

namespace reads {

// The authority check alone, in a read transaction of its own.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> require_active_authority(const GraphWriter& writer);

// The authority check and the data, each in one read transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<InteractionInput>> interaction_input(const GraphWriter& writer);
[[nodiscard]] boost::asio::awaitable<GraphResult<CompletionState>> current_completion(const GraphWriter& writer);

// The accepted output of the root interaction; none while it has none.
// An ended completion is still readable with a current generation.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<CompletionOutput>>> completion_output(
    const GraphWriter& writer);

// The interaction's completion state, read through a trusted control
// writer (which may initialise the completion scope first).
[[nodiscard]] boost::asio::awaitable<GraphResult<CompletionState>> current_completion(const GraphDatabase& database,
                                                                                      NodeId interaction);

// The submitted inputs the interaction was started with, in stored
// position order, on one connection; no authority check.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<InteractionInputChild>>> interaction_input_children(
    const GraphWriter& writer);

}  // namespace reads
}  // namespace vostrek::graph
