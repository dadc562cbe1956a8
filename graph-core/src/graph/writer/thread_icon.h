#pragma once
// The thread icon an agent proposes, over the interaction's handle.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"

namespace vostrek::graph {

class GraphWriter;

namespace writer {

// A symbol proposed for the interaction's thread; whether `name` resolved
// to one. Only the first resolvable proposal is kept.
[[nodiscard]] boost::asio::awaitable<GraphResult<bool>> propose_thread_icon(const GraphWriter& writer,
                                                                            std::string name);

}  // namespace writer
}  // namespace vostrek::graph
