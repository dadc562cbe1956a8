/*
 * Serves follower reads of the projection outbox, one bounded page at a time. Both entry points
 * hand a copy of the store to a coroutine, which refuses a bad request before it touches the store
 * and then does its reading inside one store read. The paged form first loads the states of the
 * requested completions, keeps those with their projection flag on, and asks for events of just
 * those. The cursor it returns is meant to be passed to the next call.
 */
#include "graph/completion/projections.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "graph/database.h"
#include "graph/storage/sqlite/currents.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion::current {

namespace {

// Empty means the limit is acceptable, so callers test for a value and return it as the error.
// Both bounds are inclusive: 1 and 500 pass, 0 and 501 are refused.
std::optional<GraphError> limit_refusal(std::uint32_t limit) {
  if (limit >= 1 && limit <= max_projection_limit) return std::nullopt;
  return GraphError::validation("invalid_projection_limit", "limit",
                                "Projection page limit must be between 1 and 500.");
}

// The ids sorted and checked, or the first refusal of the request.
GraphResult<std::vector<NodeId>> subjects(std::vector<NodeId> ids) {
  // The size is tested before the sort, so an oversized list costs no sorting. 200 ids pass, 201
  // do not.
  if (ids.empty() || ids.size() > max_projection_subjects) {
    return std::unexpected(GraphError::validation("invalid_projection_subjects", "completionIds",
                                                  "Projection reads require 1-200 completion identities."));
  }
  // Sorting puts equal ids side by side, which is what adjacent_find needs: 9, 4, 9 becomes 4, 9,
  // 9 and the pair is found.
  std::sort(ids.begin(), ids.end(), [](NodeId a, NodeId b) { return a.value() < b.value(); });
  const auto repeated = std::adjacent_find(ids.begin(), ids.end());
  if (repeated != ids.end()) {
    return std::unexpected(GraphError::validation("duplicate_projection_subject", "completionIds",
                                                  "Projection completion identities must be unique."));
  }
  return ids;
}

GraphResult<CurrentProjectionPage> page_in(sqlite::Session& session, const std::vector<NodeId>& ids,
                                           std::uint64_t cursor, std::uint32_t limit) {
  // The ids must already be free of repeats here, because the size comparison below takes a
  // shorter result to mean that some id has no state.
  auto states = storage::currents::states_for(session, ids);
  if (!states) return std::unexpected(std::move(states.error()));
  // Unknown ids, nodes without a completion and completions alike: the
  // caller learns only that it cannot follow them.
  if (states->size() < ids.size()) {
    return std::unexpected(GraphError::forbidden("one or more requested completion projections are unavailable"));
  }
  // The page starts with the caller's own cursor, so a page without events hands it back unchanged
  // and the follower loses no position.
  CurrentProjectionPage page{.cursor = cursor, .has_more = false, .states = {}, .events = {}};
  std::vector<NodeId> followed;
  for (auto& state : *states) {
    // A completion with the flag off is left out without an error, unlike an unknown id, which
    // refuses the whole request.
    if (!state.temporal_features.projection_ui) continue;
    followed.push_back(state.completion_id);
    page.states.push_back(std::move(state));
  }
  if (followed.empty()) return page;
  // One row more than the page tells whether another page follows.
  auto events =
      storage::currents::projections_after_for(session, cursor, followed, static_cast<std::int64_t>(limit) + 1);
  if (!events) return std::unexpected(std::move(events.error()));
  // With a limit of 500 the query asks for 501 rows. Getting 501 sets has_more and drops the last
  // one; getting exactly 500 leaves has_more false.
  if (events->size() > limit) {
    page.has_more = true;
    events->resize(limit);
  }
  page.events = std::move(*events);
  // Taken after the trim, so the dropped row lies beyond the cursor and comes first on the next
  // page.
  if (!page.events.empty()) page.cursor = page.events.back().sequence;
  return page;
}

boost::asio::awaitable<GraphResult<CurrentProjectionPage>> page_on(storage::SqliteGraphStore store,
                                                                   std::vector<NodeId> completions,
                                                                   std::uint64_t cursor, std::uint32_t limit) {
  auto ids = subjects(std::move(completions));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (auto refused = limit_refusal(limit)) co_return std::unexpected(std::move(*refused));
  // The lambda may refer to ids because they live in this coroutine's frame, which stays alive
  // until the awaited read ends.
  auto work = [&ids, cursor, limit](sqlite::Session& session) { return page_in(session, *ids, cursor, limit); };
  co_return co_await store.read<CurrentProjectionPage>(std::move(work));
}

boost::asio::awaitable<GraphResult<std::vector<CurrentProjectionEvent>>> after_on(storage::SqliteGraphStore store,
                                                                                  std::uint64_t cursor,
                                                                                  std::uint32_t limit) {
  if (auto refused = limit_refusal(limit)) co_return std::unexpected(std::move(*refused));
  auto work = [cursor, limit](sqlite::Session& session) {
    return storage::currents::projections_after(session, cursor, static_cast<std::int64_t>(limit));
  };
  co_return co_await store.read<std::vector<CurrentProjectionEvent>>(std::move(work));
}

}  // namespace

// The store handle is copied into the coroutine frame: the caller's
// database may be a temporary.
boost::asio::awaitable<GraphResult<CurrentProjectionPage>> projection_page(const GraphDatabase& database,
                                                                           std::vector<NodeId> completions,
                                                                           std::uint64_t cursor, std::uint32_t limit) {
  return page_on(database.store(), std::move(completions), cursor, limit);
}

boost::asio::awaitable<GraphResult<std::vector<CurrentProjectionEvent>>> projections_after(
    const GraphDatabase& database, std::uint64_t cursor, std::uint32_t limit) {
  return after_on(database.store(), cursor, limit);
}

}  // namespace vostrek::graph::completion::current
