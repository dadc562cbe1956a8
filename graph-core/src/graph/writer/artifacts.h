#pragma once
// The pin of an artifact fingerprint over the interaction's handle.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// Stores `fingerprint` in the artifact of this interaction's draft node,
// which must then pass the fingerprinted artifact check. NotFound "draft
// artifact node <id>"; "immutable_node" when the row no longer updates.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> pin_artifact_fingerprint(const GraphWriter& writer, NodeId node,
                                                                                 nlohmann::json artifact,
                                                                                 std::string fingerprint);

}  // namespace writer
}  // namespace vostrek::graph
