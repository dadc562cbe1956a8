/*
 * Delegates to the shared live-answer presentation without naming a layer, keeps only the page
 * from its result and passes an error on unchanged.
 */
#include "graph/reads/live_answers.h"

#include <optional>
#include <utility>

#include "graph/completion/live_answers.h"
#include "graph/interaction_handle.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<LiveAnswerPage>> reads::live_answers(const GraphWriter& writer,
                                                                        std::int64_t cursor) {
  auto presented = co_await graph::live_answers::presentation(writer.database(), writer, cursor, std::nullopt);
  if (!presented) co_return std::unexpected(std::move(presented.error()));
  co_return std::move(presented->page);
}

}  // namespace vostrek::graph
