#pragma once
// The personal presentation pinned to an interaction, read back with its
// accepted graph.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/personal_presentation.h"

namespace vostrek::graph {

class GraphDatabase;

namespace reads {

// The version pinned to `interaction` with its accepted graph, or none. In
// one read transaction; checks neither that the interaction exists nor its
// authority. Internal "attached personal presentation graph is missing" /
// "... root no longer matches its immutable version" when the version's
// graph no longer is what was pinned.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<ResolvedPersonalPresentation>>>
personal_presentation_attachment(const GraphDatabase& database, NodeId interaction);

}  // namespace reads
}  // namespace vostrek::graph
