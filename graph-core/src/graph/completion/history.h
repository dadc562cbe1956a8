#pragma once
// The earlier interactions of a conversation as the agent of one of its
// interactions may look back at them (GraphWriter::completion_history and
// GraphWriter::historical_interaction_input), and the check they share.
#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::history {

// NotFound "thread interaction <id>" unless `interaction` is an accepted
// top-level user interaction of the reader's thread and project that the
// private-call rule lets the reader see; the reader itself passes.
[[nodiscard]] GraphResult<void> require_thread_interaction(sqlite::Session& connection, const InteractionScope& reader,
                                                           NodeId interaction);

}  // namespace vostrek::graph::history
