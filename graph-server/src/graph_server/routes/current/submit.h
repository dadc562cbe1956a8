#pragma once
// POST "/api/graph/submit" (graph token): the agent declares its work done.
// The completion's current returns to the root action's target layer,
// which accepts the draft graph, and the answer is the completion's
// output. Runs under the interaction's asset gate: the fingerprints of the
// draft artifacts are pinned, then the acceptance is fenced by the
// visual-assets lifecycle under the barrier "complete-<interaction>".
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> submit_completion(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
