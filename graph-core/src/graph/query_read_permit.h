#pragma once
// The read permit of the interaction a graph capability serves: its own
// thread, and in a project the project and the threads of it that hold an
// accepted user interaction of their own.
#include <boost/asio/awaitable.hpp>

#include "graph/completion/authority.h"
#include "graph/error.h"
#include "graph/query/permit.h"

namespace vostrek::graph {

class GraphDatabase;

// One read transaction: the interaction's scope, its active authority at
// the capability's epoch ("authority_generation_expired" otherwise), the
// project's thread list. Graph errors, not query errors.
[[nodiscard]] boost::asio::awaitable<GraphResult<QueryReadPermit>> query_read_permit(const GraphDatabase& database,
                                                                                     CompletionAuthority authority);

}  // namespace vostrek::graph
