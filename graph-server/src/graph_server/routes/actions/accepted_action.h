#pragma once
// The accepted action a completion may act on, for the routes that act on
// one (reading an action, preparing an invocation of it).
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph_server/api/api_error.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

// Only ever an accepted action: drafts and stopped actions, the caller's
// own included, answer 404 "action_not_found". Takes no gate and writes
// nothing.
boost::asio::awaitable<std::expected<graph::GraphAction, ApiError>> accepted_action(const graph::GraphWriter& writer,
                                                                                    graph::ActionId id);

}  // namespace vostrek::graph_server
