#pragma once
// The live answers of a running completion: the page its agent and the app
// server read after a cursor, the presentation of one layer with its
// receipts, and the checks that the route recording an answer runs on its
// own write transaction. Only a human root completion takes live answers.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "graph/model/control_live_answer.h"
#include "graph/model/live_answer.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphDatabase;
class GraphWriter;

namespace live_answers {

// In one read transaction: the writer's active authority, the page of
// answers after `cursor`, and the receipts of `layer` (none without one).
// A negative cursor is refused before anything is read
// ("invalid_live_answer_cursor").
[[nodiscard]] boost::asio::awaitable<GraphResult<LiveAnswerPresentation>> presentation(const GraphDatabase& database,
                                                                                       const GraphWriter& writer,
                                                                                       std::int64_t cursor,
                                                                                       std::optional<LayerId> layer);

// The answers given in `layer`, ascending by sequence.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<LiveAnswer>>> receipts(const GraphDatabase& database,
                                                                                    const GraphWriter& writer,
                                                                                    LayerId layer);

// The completion's authority epoch when it takes live answers: refused
// "live_answer_root_only" for a completion started by a durable or action
// invocation, an imported one, and a legacy one (not author-eligible).
[[nodiscard]] GraphResult<std::uint64_t> require_human_root(sqlite::Session& connection, const InteractionScope& scope);

// The questions of the current layer that can be answered now, ascending;
// none once the completion has ended.
[[nodiscard]] GraphResult<std::vector<ActionId>> eligible(sqlite::Session& connection, const CompletionState& current,
                                                          const InteractionScope& scope);

}  // namespace live_answers

// Records the answer of the control request to a question that interaction
// `interaction`'s completion shows on its current layer, in one write
// transaction, and returns its receipt. A replay under the same operation
// key with byte-identical content returns the stored receipt and writes
// nothing; other content under that key is "live_answer_conflict". The
// caller has checked the answer's identity (attempt and operation key).
[[nodiscard]] boost::asio::awaitable<GraphResult<LiveAnswer>> accept_live_answer(const GraphDatabase& database,
                                                                                 NodeId interaction,
                                                                                 ControlLiveAnswerRequest request);

}  // namespace vostrek::graph
