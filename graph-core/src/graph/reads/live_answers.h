#pragma once
// The page of live answers an agent reads over its interaction's handle.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/live_answer.h"

namespace vostrek::graph {

class GraphWriter;

namespace reads {

// The page of live answers after `cursor` (live_answers::presentation
// without a layer).
[[nodiscard]] boost::asio::awaitable<GraphResult<LiveAnswerPage>> live_answers(const GraphWriter& writer,
                                                                               std::int64_t cursor);

}  // namespace reads
}  // namespace vostrek::graph
