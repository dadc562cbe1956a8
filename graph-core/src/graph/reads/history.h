#pragma once
// The earlier interactions of a conversation as the agent of one of its
// interactions may look back at them, over its handle, and the check they
// share.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/completion_history.h"
#include "graph/model/ids.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// The thread's earlier interactions this one may see, newest first:
// `limit` from 1 through 50, older than `before_node_id` when given.
[[nodiscard]] boost::asio::awaitable<GraphResult<CompletionHistoryPage>> completion_history(
    const GraphWriter& writer, std::optional<NodeId> before_node_id, std::int64_t limit);

// One of those interactions' input with up to 50 of its live answers
// after `after_answer_sequence`; the reader's own interaction included.
[[nodiscard]] boost::asio::awaitable<GraphResult<HistoricalInteractionInput>> historical_interaction_input(
    const GraphWriter& writer, NodeId interaction, std::int64_t after_answer_sequence);

}  // namespace reads

namespace history {

// NotFound "thread interaction <id>" unless `interaction` is an accepted
// top-level user interaction of the reader's thread and project that the
// private-call rule lets the reader see; the reader itself passes.
[[nodiscard]] GraphResult<void> require_thread_interaction(sqlite::Session& connection, const InteractionScope& reader,
                                                           NodeId interaction);

}  // namespace history
}  // namespace vostrek::graph
