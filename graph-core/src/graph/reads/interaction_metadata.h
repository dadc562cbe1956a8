#pragma once
// How an interaction came to exist, as trusted control reads it: the invoke
// lease it was created under and the input identity of its creation. Each
// read runs on its own pooled connection.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/node.h"
#include "graph/storage/sqlite/input_identity.h"

namespace vostrek::graph {

class GraphDatabase;

namespace reads {

// The lease of an accepted top-level user-interaction node; none when it was
// not leased. NotFound "interaction node <id>" for any other node; Internal
// "interaction lease identity is only partially populated".
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<InteractionInvocation>>> interaction_invocation(
    const GraphDatabase& database, NodeId interaction);

// The identity and digest stored with the node; none when it has none.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<storage::InputIdentity>>> interaction_input_identity(
    const GraphDatabase& database, NodeId interaction);

}  // namespace reads
}  // namespace vostrek::graph
