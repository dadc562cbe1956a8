/*
 * Collects from the store what a rebuild of the search index needs, and records the outcome of
 * one. A snapshot walks the published currents, turns each into a closure of its accepted
 * publication and targets, then adds a sorted list of revisions, all in one read transaction.
 * After a rebuild, the receipt writes revisions and component versions together in one write. The
 * versions are found again by component text, so reading and recording share one mapping.
 */
#include "graph/search_rebuild.h"

#include <algorithm>
#include <unordered_set>

#include "graph/completion/accept.h"
#include "graph/completion/output.h"
#include "graph/completion/publication.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/accepted_layers.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/search_index.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

// The text is the key under which versions are recorded and looked up; changing one would leave
// rows already stored under the old text unfound. The return after the switch covers values
// outside the enumerators.
std::string_view component_text(SearchIndexComponent component) noexcept {
  switch (component) {
    case SearchIndexComponent::engine:
      return "engine";
    case SearchIndexComponent::storage_format:
      return "storage_format";
    case SearchIndexComponent::vostrek_schema:
      return "vostrek_schema";
    case SearchIndexComponent::query_contract:
      return "query_contract";
    case SearchIndexComponent::derived_index:
      return "derived_index";
  }
  return "derived_index";
}

namespace {

// Builds one closure from the completion behind a published current: its scope, its output if it
// has one, then the accepted publication. `ahead` may be null, and is passed on to both reads.
GraphResult<SearchIndexRebuildClosure> closure_on(sqlite::Session& session, const storage::PublishedCurrent& current,
                                                  storage::AcceptedLayers* ahead) {
  auto scope = InteractionScope::read(session, current.completion);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto output = completion::read_output_on(session, *scope, ahead);
  if (!output) return std::unexpected(std::move(output.error()));
  // Both stay empty when the completion has no output; the walk then starts from the current
  // layer's id with no root action.
  std::optional<GraphAction> root_action;
  std::optional<ResolvedLayer> root_layer;
  if (*output) {
    // The output resolved its root layer just as the walk would (accepted
    // only, for this scope, in this transaction): when it is the current
    // layer, the walk starts from it instead of reading it again.
    if ((*output)->root_action.target_layer_id == current.current_layer) {
      root_layer = std::move((*output)->root_layer);
    }
    // Moved only after the comparison above has read its target layer. The action is kept even
    // when its layer is no longer the current one.
    root_action = std::move((*output)->root_action);
  }
  // If the output targets layer 12 and 12 is current, the resolved layer is handed over. If 15 is
  // current, the output's layer is dropped and the walk reads 15 by id. Only one branch runs, so
  // the root action is moved once.
  auto publication = root_layer ? completion::read_accepted_publication_on(std::move(root_action), session, *scope,
                                                                           std::move(*root_layer), ahead)
                                : completion::read_accepted_publication_on(std::move(root_action), session, *scope,
                                                                           current.current_layer, ahead);
  if (!publication) return std::unexpected(std::move(publication.error()));
  return SearchIndexRebuildClosure{.target = completion::search_target_of(*scope),
                                   .publication = std::move(*publication),
                                   .targets = publication_targets(scope->project, scope->thread)};
}

// Runs inside one read transaction: every read sees the same store.
GraphResult<SearchIndexRebuildSnapshot> snapshot_on(sqlite::Session& session, bool read_ahead) {
  // A failure in any closure fails the whole snapshot, so a rebuild never starts from a partial
  // set.
  auto currents = storage::currents::published_currents(session);
  if (!currents) return std::unexpected(std::move(currents.error()));
  std::optional<storage::AcceptedLayers> ahead;
  // One read shared by every closure below, skipped when nothing is published. The closures get a
  // pointer to this local, valid only during this call.
  if (read_ahead && !currents->empty()) ahead = storage::AcceptedLayers::read(session);
  SearchIndexRebuildSnapshot snapshot;
  snapshot.closures.reserve(currents->size());
  for (const auto& current : *currents) {
    auto closure = closure_on(session, current, ahead ? &*ahead : nullptr);
    if (!closure) return std::unexpected(std::move(closure.error()));
    snapshot.closures.push_back(std::move(*closure));
  }

  auto recorded = storage::search_index::revisions(session);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Holds the targets already listed, so that each unrecorded one is added once however many
  // closures share it.
  std::unordered_set<SearchTarget> known;
  snapshot.revisions.reserve(recorded->size());
  for (const auto& [stored, revision] : *recorded) {
    const SearchTarget target = from_stored(stored);
    known.insert(target);
    snapshot.revisions.emplace_back(target, revision);
  }
  // A primary target that never recorded a revision starts at the first.
  for (const auto& closure : snapshot.closures) {
    // With project:7 recorded at 4 and closures for project 7, thread 3 and thread 3 again, only
    // the first thread closure inserts: the list becomes project:7 at 4, thread:3 at 1.
    if (known.insert(closure.target).second) snapshot.revisions.emplace_back(closure.target, 1);
  }
  // The added targets sit at the end, so the list is sorted again by kind, then id. The closures
  // keep the order of the currents.
  std::stable_sort(snapshot.revisions.begin(), snapshot.revisions.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return snapshot;
}

}  // namespace

boost::asio::awaitable<GraphResult<SearchIndexRebuildSnapshot>> search_index_rebuild_snapshot(GraphDatabase database) {
  auto work = [](sqlite::Session& session) { return snapshot_on(session, true); };
  co_return co_await database.store().read<SearchIndexRebuildSnapshot>(std::move(work));
}

// The same steps without the shared read: each closure gets a null `ahead`.
boost::asio::awaitable<GraphResult<SearchIndexRebuildSnapshot>> search_index_rebuild_snapshot_layer_by_layer(
    GraphDatabase database) {
  auto work = [](sqlite::Session& session) { return snapshot_on(session, false); };
  co_return co_await database.store().read<SearchIndexRebuildSnapshot>(std::move(work));
}

boost::asio::awaitable<GraphResult<std::optional<std::string>>> stored_search_index_version(
    GraphDatabase database, SearchIndexComponent component) {
  // The store handle and the connection live in the coroutine frame, because the lambda below uses
  // the connection by reference until the blocking call ends.
  const storage::SqliteGraphStore store = database.store();
  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto read = [&] { return storage::search_index::version(*connection, component_text(component)); };
  // The query blocks its thread, so it runs on the store's blocking pool and not on the
  // coroutine's executor.
  co_return co_await async::blocking(store.blocking(), std::move(read));
}

boost::asio::awaitable<GraphResult<void>> record_search_index_rebuild_receipt(GraphDatabase database,
                                                                              SearchIndexRevisions revisions,
                                                                              SearchIndexVersions versions) {
  // The store's write queue begins it IMMEDIATE; a failing statement undoes
  // every row of the receipt and nothing else.
  auto work = [&](sqlite::Session& session) -> GraphResult<void> {
    // Revisions go first, then versions, and the first error is returned at once so that the write
    // fails as a whole. Two empty lists succeed without recording a row.
    for (const auto& [target, revision] : revisions) {
      auto recorded = storage::search_index::record_revision(session, to_stored(target), revision);
      if (!recorded) return recorded;
    }
    for (const auto& [component, version] : versions) {
      auto recorded = storage::search_index::record_version(session, component_text(component), version);
      if (!recorded) return recorded;
    }
    return {};
  };
  co_return co_await database.store().write<void>(std::move(work));
}

}  // namespace vostrek::graph
