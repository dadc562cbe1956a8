#pragma once
// A search run for a client that may leave before it ends: the query runs as
// a task of its own, so that the client's leaving interrupts it on the index
// worker instead of waiting for it.
#include <expected>
#include <memory>
#include <optional>

#include "graph/query/permit.h"
#include "graph/query/request.h"
#include "graph_server/search_index/query/execute.h"
#include "support/async/awaitable_fwd.h"

namespace boost::asio {
class cancellation_slot;
}

namespace vostrek::graph_server::search_index {
class DodovadSearchIndex;
}

namespace vostrek::graph_server::search_index::query {

// How the search ended for its client: none when the client left (the
// search is cancelled and nothing is to be answered); an empty end when the
// task stopped without one.
using ClientSearchEnd = std::optional<std::optional<std::expected<GraphQueryResult, GraphQueryFailure>>>;

// `client_left` is signalled when the client goes; it must not be gone yet.
async::Awaitable<ClientSearchEnd> search_for_client(std::shared_ptr<DodovadSearchIndex> index,
                                                    graph::QueryReadPermit permit, graph::PreparedQuery prepared,
                                                    boost::asio::cancellation_slot client_left);

}  // namespace vostrek::graph_server::search_index::query
