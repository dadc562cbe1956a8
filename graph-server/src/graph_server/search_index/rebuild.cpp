/*
 * Replaces a running index's store with one built from a fresh snapshot of the graph database.
 * background_rebuild wraps rebuild_in_background, which repeats attempt under one deadline until a
 * pass publishes, fails or runs out of time. A pass builds while holding neither lock nor gate,
 * then takes the database's rebuild lock and the index's publication gate, in that order, and
 * publishes what it built only if neither the snapshot nor the index's epoch has moved since.
 * Otherwise it removes the new generation and reports itself stale.
 */
#include "graph_server/search_index/rebuild.h"

#include <optional>
#include <utility>

#include "support/async/first_of.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server::search_index {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using graph::GraphError;
using graph::GraphResult;
using Snapshot = std::shared_ptr<const graph::SearchIndexRebuildSnapshot>;

// Outcomes of a pass that met no error: done means published, installed and recorded; stale means
// the new generation was removed because its input had moved on, so the caller may try again.
enum class Attempt { done, stale };

// The server is stopping: the run ends before its next step.
GraphError stopped() { return GraphError::internal("the search index rebuild stopped with the server"); }

// The result is moved into a shared const object, so the build can be handed a pointer while
// attempt keeps the same data for its later comparison.
asio::awaitable<GraphResult<Snapshot>> read_snapshot(graph::GraphDatabase database, Deadline deadline) {
  Step<graph::SearchIndexRebuildSnapshot> read = [database] { return graph::search_index_rebuild_snapshot(database); };
  auto snapshot = co_await until<graph::SearchIndexRebuildSnapshot>(deadline, std::move(read));
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return std::make_shared<const graph::SearchIndexRebuildSnapshot>(std::move(*snapshot));
}

// The lock's wait gives up at the deadline and leaves no trace.
asio::awaitable<std::optional<graph::RebuildGuard>> lock_rebuild_until(graph::GraphDatabase database,
                                                                       Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto lock = database.lock_search_rebuild();
  auto expire = timer.async_wait(asio::use_awaitable);
  // Index 0 of the result is the lock; the other index is the timer, in which case the caller gets
  // no guard and reports a timeout.
  auto race = async::first_of(std::move(lock), std::move(expire));
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

asio::awaitable<GraphResult<Attempt>> attempt(const StoreLayout& layout, const graph::GraphDatabase& database,
                                              const std::shared_ptr<DodovadSearchIndex>& index,
                                              std::chrono::milliseconds query_timeout,
                                              const graph::SearchIndexVersions& versions,
                                              const fs::path& expected_generation, Deadline deadline) {
  auto first = co_await read_snapshot(database, deadline);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (index->background_stopping()) co_return std::unexpected(stopped());
  // Taken before the build and compared twice later: a different value means the index moved while
  // the generation was being written from the older snapshot.
  const auto epoch = index->epoch();

  BlockingWork<fs::path> create = [layout] { return layout.create_generation(); };
  auto created = co_await blocking_until(database, deadline, std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  const fs::path generation = std::move(*created);

  if (auto built = co_await build_and_verify(database, query_timeout, deadline, layout, generation, *first); !built) {
    (void)co_await remove_generation(database, deadline, generation);
    co_return std::unexpected(std::move(built.error()));
  }
  if (index->background_stopping()) {
    (void)co_await remove_generation(database, deadline, generation);
    co_return std::unexpected(stopped());
  }

  // The lock is taken only now, so the build runs without it; in exchange the snapshot has to be
  // read again under the lock.
  auto publication = co_await lock_rebuild_until(database, deadline);
  if (!publication) co_return std::unexpected(rebuild_timeout());

  auto second = co_await read_snapshot(database, deadline);
  if (!second) co_return std::unexpected(std::move(second.error()));
  // The double dereference compares the snapshots' contents, not their pointers: two reads of an
  // unchanged database give distinct objects that must still count as equal.
  if (**second != **first || index->epoch() != epoch) {
    if (auto removed = co_await remove_generation(database, deadline, generation); !removed) {
      co_return std::unexpected(std::move(removed.error()));
    }
    co_return Attempt::stale;
  }

  auto gate = co_await index->publication_gate().lock_until(deadline);
  if (!gate) co_return std::unexpected(rebuild_timeout());
  // Waiting for the gate gave the index time to move after the check above, so the epoch is
  // compared once more with the gate held.
  if (index->epoch() != epoch) {
    if (auto removed = co_await remove_generation(database, deadline, generation); !removed) {
      co_return std::unexpected(std::move(removed.error()));
    }
    gate->release();
    co_return Attempt::stale;
  }

  // Last check before the switch: expected_generation is what this run set out to replace, so a
  // pointer that has changed ends the run with an error, not with another pass.
  if (auto unchanged = co_await require_unchanged_pointer(database, deadline, layout, expected_generation);
      !unchanged) {
    (void)co_await remove_generation(database, deadline, generation);
    co_return std::unexpected(std::move(unchanged.error()));
  }

  // From here on nothing is undone: G is the active generation.
  BlockingWork<void> publish = [layout, generation] { return layout.publish(generation); };
  if (auto published = co_await blocking_until(database, deadline, std::move(publish)); !published) {
    co_return std::unexpected(std::move(published.error()));
  }
  // The store is opened before install_store is called, so a failure to open leaves the index with
  // the store it already has.
  auto serving = co_await open_store_until(database, deadline, layout, generation, query_timeout);
  if (!serving) co_return std::unexpected(std::move(serving.error()));
  index->install_store(std::move(*serving));

  // Runs after install_store, when the index has already been given the new store in place of the
  // one it served from.
  BlockingWork<void> retain = [layout, expected_generation] {
    return layout.retain_previous(expected_generation, true);
  };
  if (auto retained = co_await blocking_until(database, deadline, std::move(retain)); !retained) {
    co_return std::unexpected(std::move(retained.error()));
  }
  // Recorded last, so a run that fails at an earlier step leaves no receipt. The first snapshot's
  // revisions can be used because the second was found equal to it.
  if (auto receipt = co_await record_receipt_until(database, deadline, (*first)->revisions, versions); !receipt) {
    co_return std::unexpected(std::move(receipt.error()));
  }
  // The gate goes before the lock, the reverse of taking them.
  gate->release();
  co_return Attempt::done;
}

}  // namespace

asio::awaitable<GraphResult<void>> rebuild_in_background(StoreLayout layout, graph::GraphDatabase database,
                                                         std::shared_ptr<DodovadSearchIndex> index,
                                                         std::chrono::milliseconds query_timeout,
                                                         graph::SearchIndexVersions versions,
                                                         fs::path expected_generation,
                                                         std::chrono::milliseconds time_limit) {
  // One deadline covers all passes. With a limit of 60 s and a first pass that turns out stale
  // after 45 s, the second has 15 s left; a pass that turns out stale at or after 60 s ends the
  // run with a timeout.
  const Deadline deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    if (index->background_stopping()) co_return std::unexpected(stopped());
    auto outcome = co_await attempt(layout, database, index, query_timeout, versions, expected_generation, deadline);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == Attempt::done) co_return GraphResult<void>{};
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(rebuild_timeout());
  }
}

asio::awaitable<void> background_rebuild(StoreLayout layout, graph::GraphDatabase database,
                                         std::shared_ptr<DodovadSearchIndex> index,
                                         std::chrono::milliseconds query_timeout, graph::SearchIndexVersions versions,
                                         fs::path expected_generation, std::chrono::milliseconds time_limit) {
  // The index pointer is copied into the run, not moved, because finish_rebuild needs it
  // afterwards.
  auto run = co_await rebuild_in_background(std::move(layout), database, index, query_timeout, std::move(versions),
                                            std::move(expected_generation), time_limit);
  // Nobody awaits this task: the readiness marks are how it reports.
  index->finish_rebuild(run.has_value());
}

}  // namespace vostrek::graph_server::search_index
