#pragma once
// Reads of the projection outbox for trusted control: followers remember
// the sequence of the last event they saw and ask for what came after it.
// Only completions initialised with their projection flag on take part.
// No interaction scope, authority or grant is checked: the callers are the
// control routes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphDatabase;

namespace completion::current {

inline constexpr std::size_t max_projection_subjects = 200;
inline constexpr std::uint32_t max_projection_limit = 500;

// The present states of the chosen completions and, one bounded page at a
// time, their events after `cursor`. Refuses 0 or more than 200 ids, a
// repeated id and a limit outside 1..500 (in that order) before reading;
// an id without a completion state is Forbidden. Takes its own copy of
// the ids. The states and the events come from one read snapshot.
[[nodiscard]] boost::asio::awaitable<GraphResult<CurrentProjectionPage>> projection_page(
    const GraphDatabase& database, std::vector<NodeId> completions, std::uint64_t cursor, std::uint32_t limit);

// Events of every projection-enabled completion after `cursor`, at most
// `limit` (1..500), ascending by sequence. Says nothing of whether more
// follow.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<CurrentProjectionEvent>>> projections_after(
    const GraphDatabase& database, std::uint64_t cursor, std::uint32_t limit);

}  // namespace completion::current
}  // namespace vostrek::graph
