#pragma once
// The pin of an artifact fingerprint over the interaction's handle.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// Stores `fingerprint` in the artifact that this interaction's node holds
// now, read again inside the pin's own write, which must then pass the
// fingerprinted artifact check. NotFound "draft artifact node <id>" for a
// node that is missing, another's or without artifact; "immutable_node"
// once it is no longer a draft (accepted or discarded since the listing).
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> pin_artifact_fingerprint(const GraphWriter& writer, NodeId node,
                                                                                 std::string fingerprint);

}  // namespace writer
}  // namespace vostrek::graph
