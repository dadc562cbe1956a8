/*
 * Removes an imported conversation in two phases. A first read on a borrowed connection finds the
 * thread and the search target, which must be known before the target's write order can be taken.
 * A write transaction then collects the publications, deletes the rows and has the index entries
 * withdrawn before it commits. The import can disappear between the phases, so the transaction
 * checks again that it exists.
 */
#include "graph/import/removal.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "graph/completion/accept.h"
#include "graph/completion/output.h"
#include "graph/completion/publication.h"
#include "graph/completion/withdrawal.h"
#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/import_removal.h"
#include "graph/storage/sqlite/values.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph::import {

namespace {

// The thread selects the rows to delete, the target selects the write order and the index entries.
struct Located {
  ThreadId thread;
  SearchTarget target;
};

GraphResult<std::optional<Located>> locate(sqlite::Session& connection, std::string_view import_id) {
  auto place = storage::import_removal::locate(connection, import_id);
  if (!place) return std::unexpected(std::move(place.error()));
  // An unknown import is an empty success, not an error, which lets a repeated removal succeed.
  if (!*place) return std::optional<Located>();
  if ((*place)->thread_id <= 0) return std::unexpected(GraphError::internal("graph import has an invalid thread"));
  const ThreadId thread = ThreadId::unchecked((*place)->thread_id);
  const std::optional<std::int64_t> project = (*place)->project_id;
  // A positive project id wins over the thread: project 7 with thread 3 targets project 7, while a
  // null or zero project targets thread 3.
  const SearchTarget target =
      project && *project > 0 ? SearchTarget::project(ProjectId::unchecked(*project)) : SearchTarget::thread(thread);
  return std::optional<Located>(Located{.thread = thread, .target = target});
}

// What the transaction holds before the index is touched.
struct Prepared {
  bool vanished = false;
  std::vector<AcceptedGraphPublication> publications;
};

// Every publication is read while its rows still exist, then the rows go.
GraphResult<Prepared> prepare_and_delete(sqlite::Session& tx, std::string_view import_id, ThreadId thread) {
  // Another removal may have committed after the first lookup and before this transaction began.
  auto still = storage::import_removal::exists(tx, import_id);
  if (!still) return std::unexpected(std::move(still.error()));
  if (!*still) return Prepared{.vanished = true, .publications = {}};

  // Asked inside the deleting transaction, so the answer still holds when the rows go.
  auto referenced = storage::import_removal::referenced_by_other_thread(tx, thread);
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  if (*referenced)
    return std::unexpected(GraphError::forbidden("imported conversation is referenced by another thread"));

  auto completions = storage::import_removal::current_completions(tx, thread);
  if (!completions) return std::unexpected(std::move(completions.error()));
  Prepared prepared;
  prepared.publications.reserve(completions->size());
  for (const storage::import_removal::CurrentCompletion& current : *completions) {
    auto id = storage::stored_id<NodeId>(current.interaction_node_id, "imported completion has an invalid interaction");
    if (!id) return std::unexpected(std::move(id.error()));
    auto scope = InteractionScope::read(tx, *id);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto output = completion::read_output_on(tx, *scope);
    if (!output) return std::unexpected(std::move(output.error()));
    // A current completion without output ends the whole removal, before any row has been deleted.
    if (!*output) return std::unexpected(GraphError::internal("imported completion output is missing"));
    // What the index holds is what was published from the current layer,
    // as a rebuild reads it.
    auto layer = storage::stored_id<LayerId>(current.current_layer_id);
    if (!layer) return std::unexpected(std::move(layer.error()));
    auto publication = completion::read_accepted_publication_on(std::move((*output)->root_action), tx, *scope, *layer);
    if (!publication) return std::unexpected(std::move(publication.error()));
    prepared.publications.push_back(std::move(*publication));
  }

  if (auto deleted = storage::import_removal::delete_imported_rows(tx, thread, import_id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return prepared;
}

}  // namespace

boost::asio::awaitable<GraphResult<void>> remove_imported_conversation(const GraphDatabase& database,
                                                                       std::string import_id) {
  const storage::SqliteGraphStore& store = database.store();

  std::optional<Located> located;
  {
    // Given back before any lock is taken.
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The lambda borrows the connection and the import id, which live in this coroutine's frame
    // while it waits.
    auto read_place = [&] { return locate(*connection, import_id); };
    auto place = co_await async::blocking(store.blocking(), read_place);
    if (!place) co_return std::unexpected(std::move(place.error()));
    located = std::move(*place);
  }
  if (!located) co_return GraphResult<void>{};
  const ThreadId thread = located->thread;
  const SearchTarget target = located->target;

  // The two guards and the writer turn are not read again; they work by staying alive. Locals are
  // destroyed in reverse order, so the transaction object goes before the writer turn, and the
  // turn before the guards. Keep the declarations in this order.
  WriteOrderGuard order = co_await database.order_writes_to(target);
  PublicationGuard publication = co_await database.enter_search_publication();
  auto turn = co_await store.writer_turn();
  auto tx = co_await store.begin_write();
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  auto work = [&] { return prepare_and_delete(*tx, import_id, thread); };
  auto prepared = co_await async::blocking(store.blocking(), work);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // With no publications there is nothing to withdraw from the index, so a plain commit ends the
  // work. When the import had vanished, that commit holds no changes.
  if (prepared->vanished || prepared->publications.empty()) {
    auto commit = [&] { return storage::commit(*tx); };
    co_return co_await async::blocking(store.blocking(), commit);
  }

  // Taken after the locks and the row work, so that time spent waiting for them does not use up
  // the time for the index.
  const SearchDeadline deadline = database.import_expiry();
  auto withdrawn = co_await completion::remove_from_index_and_record(target, std::move(prepared->publications),
                                                                     database, *tx, deadline);
  // Leaves before the commit below, so the row deletions are not committed when the index step
  // fails.
  if (!withdrawn) co_return std::unexpected(std::move(withdrawn.error()));
  co_return co_await database.commit_indexed_write(target, std::move(*tx));
}

}  // namespace vostrek::graph::import
