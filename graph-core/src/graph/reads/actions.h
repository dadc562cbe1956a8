#pragma once
// Reads of accepted actions that a completion may act on.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// The accepted action `id` that the writer's interaction owns, inside the
// interaction's project (or, without one, its thread), read in one read
// transaction; none for any other action, drafts of its own included.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<GraphAction>>> owned_accepted_action(
    const GraphWriter& writer, ActionId id);

}  // namespace reads
}  // namespace vostrek::graph
