#pragma once
// The receipt of a committed current transition, read back by its operation
// key: for a caller that lost the answer of a transition, and for the
// routes that must know whether a key already committed before they fence
// a transition with the visual-assets lifecycle.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphDatabase;

namespace completion {

// In one read transaction: the interaction node must be an accepted
// top-level user-interaction node (Forbidden "graph writer requires an
// accepted user-interaction node"), then the receipt of `operation_key`
// with its projection sequence; none when no transition of the interaction
// committed under that key.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<CurrentTransitionReceipt>>> committed_receipt(
    const GraphDatabase& database, NodeId interaction, std::string operation_key);

}  // namespace completion
}  // namespace vostrek::graph
