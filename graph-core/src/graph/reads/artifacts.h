#pragma once
// The draft artifacts a coming move of the current presents, over the
// interaction's handle.
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// The draft nodes with an artifact that a layer not stopped holds and the
// coming acceptance's plan covers (the terminal plan without a transition,
// the current plan of the layer of an advance or return), in id order;
// none for a stop or fail, or while no plan can be built. Checks the
// active authority in the same read transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>>> draft_artifacts_for(
    const GraphWriter& writer, std::optional<CurrentTransition> transition);

}  // namespace reads
}  // namespace vostrek::graph
