#pragma once
// Raising a completion's authority epoch when a graph capability is bound to
// it. Belongs beside GraphDatabase::cutover_completion_authority in the
// graph core; it lives here until the core offers it.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "graph/model/ids.h"

namespace vostrek::graph {
class GraphDatabase;
}

namespace vostrek::graph_server {

// In one write transaction: the completion contract and the interaction's
// scope must read; the author-eligible authority of an active completion
// gets its epoch raised by one, and the new epoch is answered. Otherwise
// Validation "terminal_completion" at "completion" and nothing is written.
boost::asio::awaitable<graph::GraphResult<std::uint64_t>> activate_completion_authority(
    const graph::GraphDatabase& database, graph::NodeId interaction);

}  // namespace vostrek::graph_server
