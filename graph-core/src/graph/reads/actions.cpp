/*
 * Looks up one accepted action under the writer's reader scope and hands back the action alone,
 * without the rest of its stored record.
 */
#include "graph/reads/actions.h"

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/actions.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<std::optional<GraphAction>>> reads::owned_accepted_action(const GraphWriter& writer,
                                                                                             ActionId id) {
  const auto scope = writer.scope().reader_scope();
  // The captured scope sits in this coroutine's frame, which lives until the awaited read is done.
  auto work = [&scope, id](sqlite::Session& session) -> GraphResult<std::optional<GraphAction>> {
    auto record = storage::actions::accepted_owned(session, scope, id);
    if (!record) return std::unexpected(std::move(record.error()));
    // No record is a successful empty answer, not an error.
    if (!*record) return std::optional<GraphAction>{};
    return std::optional<GraphAction>(std::move((*record)->action));
  };
  co_return co_await writer.database().store().read<std::optional<GraphAction>>(std::move(work));
}

}  // namespace vostrek::graph
