/*
 * Opens the search index at start-up and decides whether it can serve as it stands.
 * open_reconciled reads SQLite's side in a spawned task while it opens the store the pointer
 * names, then compares pointer, versions, revisions and content. Full agreement returns the index;
 * differences that can be pinned to targets return it with those targets marked and a background
 * rebuild started; everything else goes to rebuild_in_line, which publishes a new generation
 * first. Found carries what was learnt to that last path, and the steps awaited here share its
 * deadline.
 */
#include "graph_server/search_index/reconcile.h"

#include <optional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/rebuild.h"
#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server::search_index {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using graph::GraphError;
using graph::GraphResult;
using Snapshot = std::shared_ptr<const graph::SearchIndexRebuildSnapshot>;
using Index = std::shared_ptr<DodovadSearchIndex>;
using Inventory = std::shared_ptr<const SearchInventory>;

// SQLite's side: its snapshot in one read transaction, and the inventory
// the snapshot implies (its texts are written only if the index differs).
struct Canonical {
  // Shared because the reduction to an inventory, the comparisons and an in-line rebuild all work
  // from this one reading of the database.
  Snapshot snapshot;
  // Reduced from the snapshot's closures, so the two fields describe the same moment.
  std::shared_ptr<const CanonicalInventory> inventory;
};
using CanonicalMailbox =
    asio::experimental::concurrent_channel<void(boost::system::error_code, GraphResult<Canonical>)>;

asio::awaitable<GraphResult<Canonical>> read_canonical(graph::GraphDatabase database, Deadline deadline) {
  Step<graph::SearchIndexRebuildSnapshot> read_snapshot = [database] {
    return graph::search_index_rebuild_snapshot(database);
  };
  auto snapshot = co_await until<graph::SearchIndexRebuildSnapshot>(deadline, std::move(read_snapshot));
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto shared = std::make_shared<const graph::SearchIndexRebuildSnapshot>(std::move(*snapshot));
  // Reducing goes through blocking_until as blocking work; the closure holds its own reference,
  // which keeps the snapshot alive for as long as the work runs.
  BlockingWork<CanonicalInventory> reduce = [shared]() -> std::expected<CanonicalInventory, ChainedError> {
    return reduce_canonical_inventory(shared->closures);
  };
  auto inventory = co_await blocking_until(database, deadline, std::move(reduce));
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  co_return Canonical{.snapshot = std::move(shared),
                      .inventory = std::make_shared<const CanonicalInventory>(std::move(*inventory))};
}

// Starts reading SQLite's side; its answer waits in the mailbox, which
// answers by the deadline at the latest.
asio::awaitable<std::shared_ptr<CanonicalMailbox>> start_canonical(graph::GraphDatabase database, Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Room for one message lets try_send succeed before anyone receives, which is the usual case
  // when open_early takes longer than SQLite's side.
  auto mailbox = std::make_shared<CanonicalMailbox>(executor, 1);
  // The closure shares ownership of the mailbox, so the task can still deliver its answer if the
  // opening has ended and dropped its own pointer.
  auto task = [mailbox, database = std::move(database), deadline]() -> asio::awaitable<void> {
    GraphResult<Canonical> answer = std::unexpected(GraphError::internal("search index snapshot was not read"));
    try {
      // Nobody awaits the detached task, so an exception has to become an answer here; if it
      // escaped, no message would be sent and the receiver in open_reconciled would go on waiting.
      answer = co_await read_canonical(database, deadline);
    } catch (const std::exception& e) {
      answer = std::unexpected(GraphError::internal(std::string("search index snapshot failed: ") + e.what()));
    }
    (void)mailbox->try_send(boost::system::error_code{}, std::move(answer));
  };
  // The closure itself is handed over, not the awaitable it returns: co_spawn keeps the function
  // object alive while its coroutine runs, and the captures live in that object.
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return mailbox;
}

// The index store opened and read back while SQLite's side is read: the
// generation the pointer named, its index (none if it did not open) and
// its inventory.
struct Early {
  // Compared later with a fresh reading of the pointer, to tell whether this early work is still
  // of use.
  fs::path generation;
  Index index;
  // Starts as an error, so an Early whose store did not open still carries a definite answer,
  // which open_reconciled takes as a sign not to try again.
  GraphResult<Inventory> inventory = std::unexpected(GraphError::internal("search inventory was not read"));
};

// Trouble is not reported from here. No usable pointer gives nullopt, and a store that fails to
// open gives an Early with a null index; open_reconciled reads the pointer again and decides what
// either means.
asio::awaitable<std::optional<Early>> open_early(const graph::GraphDatabase& database, const StoreLayout& layout,
                                                 Deadline deadline, std::chrono::milliseconds query_timeout) {
  // Only reads: the pointer as it is, and a generation it names.
  BlockingWork<std::optional<fs::path>> read_pointer = [layout] { return layout.active_generation(); };
  auto pointer = co_await blocking_until(database, deadline, std::move(read_pointer));
  if (!pointer || !*pointer) co_return std::nullopt;
  Early early{.generation = **pointer, .index = nullptr};
  auto opened = co_await open_store_until(database, deadline, layout, early.generation, query_timeout);
  if (!opened) co_return early;
  early.index = DodovadSearchIndex::from_store(std::move(*opened));
  // The step captures the shared pointer, so the index stays open until its inventory has been
  // read.
  Step<SearchInventory> read_inventory = [index = early.index] { return index->inventory(); };
  auto physical = co_await until<SearchInventory>(deadline, std::move(read_inventory));
  if (physical) {
    early.inventory = std::make_shared<const SearchInventory>(std::move(*physical));
  } else {
    early.inventory = std::unexpected(std::move(physical.error()));
  }
  co_return early;
}

// What the opening learnt before it decides.
struct Found {
  StoreLayout layout;
  Deadline deadline;
  std::chrono::milliseconds query_timeout;
  // Null until SQLite's side has arrived; the in-line rebuild builds from it and records its
  // revisions.
  Snapshot snapshot;
  graph::SearchIndexVersions versions;
  // The generation the opening settled on, whether or not its store could be opened; empty when
  // there is no active one.
  std::optional<fs::path> opened_generation;
  // Set when the pointer could not be read but snapshot_legacy_active produced a generation from
  // it.
  bool legacy = false;
  // What the pointer said on the second reading, after the store was opened; stays empty if that
  // reading failed.
  std::optional<fs::path> second_pointer;
  bool pointer_unchanged = false;
};

// Any SQLite failure ends the opening; a missing or other version asks for
// a rebuild.
asio::awaitable<GraphResult<bool>> versions_match(const graph::GraphDatabase& database,
                                                  const graph::SearchIndexVersions& versions, Deadline deadline) {
  // Stops at the first component that differs, since one mismatch is enough to ask for a rebuild.
  for (const auto& [component, expected] : versions) {
    Step<std::optional<std::string>> read = [database, component] {
      return graph::stored_search_index_version(database, component);
    };
    auto stored = co_await until<std::optional<std::string>>(deadline, std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored || **stored != expected) co_return false;
  }
  co_return true;
}

// The index holds exactly the snapshot's revisions, and its inventory (read
// before, or its failure) is the canonical one.
asio::awaitable<GraphResult<bool>> index_agrees(const Index& index, const Canonical& canonical,
                                                const GraphResult<Inventory>& physical, Deadline deadline) {
  Step<std::uint64_t> count_step = [index] { return index->revision_count(); };
  auto count = co_await until<std::uint64_t>(deadline, std::move(count_step));
  if (!count) co_return std::unexpected(std::move(count.error()));
  // The count rules out extra entries, which the lookups below cannot see: with 3 revisions in the
  // snapshot and 4 in the index, all 3 lookups could succeed and the index would still hold one
  // too many.
  if (*count != canonical.snapshot->revisions.size()) co_return false;
  for (const auto& [target, revision] : canonical.snapshot->revisions) {
    Step<std::optional<graph::SearchIndexRevision>> read = [index, target] { return index->revision(target); };
    auto stored = co_await until<std::optional<graph::SearchIndexRevision>>(deadline, std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored || **stored != revision) co_return false;
  }
  // Looked at only after the revisions, so a revision mismatch answers false even when the
  // inventory could not be read. An error here sends the opening to the in-line rebuild.
  if (!physical) co_return std::unexpected(physical.error());
  co_return canonical.inventory->matches(**physical);
}

// The targets whose index content or revision differs from SQLite's.
asio::awaitable<GraphResult<std::set<graph::SearchTarget>>> damaged_targets(const Index& index,
                                                                            const Canonical& canonical,
                                                                            const GraphResult<Inventory>& physical,
                                                                            Deadline deadline) {
  const auto& snapshot = canonical.snapshot;
  if (!physical) co_return std::unexpected(physical.error());

  // Drawn from the closures, the recorded revisions, the index's revisions and the index's
  // content. The last two matter for targets that SQLite no longer knows but the index still
  // holds.
  std::set<graph::SearchTarget> candidates;
  for (const auto& closure : snapshot->closures) candidates.insert(closure.targets.begin(), closure.targets.end());
  // The last recorded revision of a target wins, as the scan it replaces did.
  std::map<graph::SearchTarget, graph::SearchIndexRevision> recorded_revisions;
  for (const auto& [target, revision] : snapshot->revisions) {
    candidates.insert(target);
    recorded_revisions.insert_or_assign(target, revision);
  }
  Step<std::vector<std::string>> read_targets = [index] { return index->revision_targets(); };
  auto recorded = co_await until<std::vector<std::string>>(deadline, std::move(read_targets));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  for (const auto& text : *recorded) {
    // Text that does not parse as a target adds no candidate.
    if (auto target = parse_target(text)) candidates.insert(*target);
  }
  // Each side decoded once for all targets, rather than once per target.
  auto canonical_parts = canonical.inventory->texts().projections();
  if (!canonical_parts) co_return std::unexpected(internal(canonical_parts.error()));
  auto physical_parts = (*physical)->projections();
  if (!physical_parts) co_return std::unexpected(internal(physical_parts.error()));
  for (const auto& [text, part] : *physical_parts) {
    if (auto target = parse_target(text)) candidates.insert(*target);
  }
  // Declared outside the lambda because part_of returns a reference to it, which must stay valid
  // while the two parts are compared.
  const std::vector<std::string> nothing;
  const auto part_of = [&nothing](const auto& parts, const std::string& text) -> const std::vector<std::string>& {
    const auto found = parts.find(text);
    // A target missing from one side counts as having no content there. Missing from both it
    // compares equal; with one entry on SQLite's side and none in the index it is damaged.
    return found == parts.end() ? nothing : found->second;
  };

  std::set<graph::SearchTarget> damaged;
  for (const auto& target : candidates) {
    // Stays empty when SQLite has no revision for the target.
    std::optional<graph::SearchIndexRevision> expected;
    if (auto found = recorded_revisions.find(target); found != recorded_revisions.end()) expected = found->second;
    Step<std::optional<graph::SearchIndexRevision>> read = [index, target] { return index->revision(target); };
    auto stored = co_await until<std::optional<graph::SearchIndexRevision>>(deadline, std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Compares optionals, so two empty ones agree, while a revision present on one side only
    // counts as damage, just like two different revisions. The content need not be compared then.
    if (*stored != expected) {
      damaged.insert(target);
      continue;
    }
    const auto text = target.to_string();
    if (part_of(*canonical_parts, text) != part_of(*physical_parts, text)) damaged.insert(target);
  }
  co_return damaged;
}

// Builds, checks and publishes a new generation before anything serves.
asio::awaitable<GraphResult<Index>> rebuild_in_line(const graph::GraphDatabase& database, const Found& found) {
  BlockingWork<fs::path> create = [layout = found.layout] { return layout.create_generation(); };
  auto created = co_await blocking_until(database, found.deadline, std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  const fs::path generation = std::move(*created);

  if (auto built = co_await build_and_verify(database, found.query_timeout, found.deadline, found.layout, generation,
                                             found.snapshot);
      !built) {
    co_return std::unexpected(std::move(built.error()));
  }
  // With the older layout the pointer did not read as a generation in the first place, so there is
  // nothing to hold a later reading against.
  if (!found.legacy) {
    if (auto unchanged =
            co_await require_unchanged_pointer(database, found.deadline, found.layout, found.second_pointer);
        !unchanged) {
      (void)co_await remove_generation(database, found.deadline, generation);
      co_return std::unexpected(std::move(unchanged.error()));
    }
  }

  const auto& layout = found.layout;
  BlockingWork<void> publish = [layout, generation] { return layout.publish(generation); };
  if (auto published = co_await blocking_until(database, found.deadline, std::move(publish)); !published) {
    co_return std::unexpected(std::move(published.error()));
  }
  // The older layout's sidecars go only after the new generation is published, so a failed
  // publication leaves them in place.
  if (found.legacy) {
    BlockingWork<void> sidecars = [layout] { return layout.remove_legacy_sidecars(); };
    if (auto removed = co_await blocking_until(database, found.deadline, std::move(sidecars)); !removed) {
      co_return std::unexpected(std::move(removed.error()));
    }
  }
  // Up to two generations are passed to retain_previous. If the opening settled on A, the second
  // reading said B and the new one is C, both A and B are listed; if both readings said A, only A
  // is.
  std::vector<fs::path> retired;
  if (found.opened_generation) retired.push_back(*found.opened_generation);
  // The last comparison keeps the generation just published from being listed as a previous one.
  if (!found.pointer_unchanged && found.second_pointer && found.second_pointer != found.opened_generation &&
      *found.second_pointer != generation) {
    retired.push_back(*found.second_pointer);
  }
  for (const auto& previous : retired) {
    BlockingWork<void> retain = [layout, previous] { return layout.retain_previous(previous, true); };
    if (auto retained = co_await blocking_until(database, found.deadline, std::move(retain)); !retained) {
      co_return std::unexpected(std::move(retained.error()));
    }
  }
  // The revisions come from the same snapshot the generation was built from, so the receipt
  // describes what was published.
  if (auto receipt = co_await record_receipt_until(database, found.deadline, found.snapshot->revisions, found.versions);
      !receipt) {
    co_return std::unexpected(std::move(receipt.error()));
  }
  auto serving = co_await open_store_until(database, found.deadline, layout, generation, found.query_timeout);
  if (!serving) co_return std::unexpected(std::move(serving.error()));
  co_return DodovadSearchIndex::from_store(std::move(*serving));
}

}  // namespace

// Errors are returned for SQLite's side, an unreadable pointer with no older layout behind it, a
// failed version read, a failed start of the reading steps or a failed in-line rebuild. A store
// that cannot be opened or compared is not an error but a reason to rebuild.
asio::awaitable<GraphResult<Index>> open_reconciled(fs::path graph_store, graph::GraphDatabase database,
                                                    std::chrono::milliseconds query_timeout,
                                                    std::chrono::milliseconds rebuild_time_limit) {
  Found found{.layout = StoreLayout::beside(graph_store),
              .deadline = std::chrono::steady_clock::now() + rebuild_time_limit,
              .query_timeout = query_timeout,
              .snapshot = nullptr,
              .versions = expected_versions()};

  // SQLite's side is read while the index store it names opens and is read
  // back; what the opening decides waits for both, and a failure of
  // SQLite's side is the opening's answer, as when it was read first.
  const auto& layout = found.layout;
  // Started before open_early is awaited, which is what lets the two sides overlap; the answer is
  // collected from the mailbox afterwards.
  auto pending = co_await start_canonical(database, found.deadline);
  auto early = co_await open_early(database, layout, found.deadline, query_timeout);
  auto canonical_read = co_await pending->async_receive(asio::use_awaitable);
  if (!canonical_read) co_return std::unexpected(std::move(canonical_read.error()));
  const Canonical canonical = std::move(*canonical_read);
  found.snapshot = canonical.snapshot;

  // Pointer files left by a publication that failed half-way; nothing
  // publishes yet, and a leftover is harmless if it stays.
  BlockingWork<void> tidy = [layout] { return layout.remove_stale_pointer_files(); };
  (void)co_await blocking_until(database, found.deadline, std::move(tidy));

  // A pointer that reads well settles the matter, even if it names no generation. If reading
  // fails, the older layout is tried, and when that finds nothing the pointer's own error is
  // returned, not a message about the older layout.
  BlockingWork<ActiveReading> read_active = [layout]() -> std::expected<ActiveReading, ChainedError> {
    auto active = layout.active_generation();
    if (active) return ActiveReading{.generation = std::move(*active), .legacy = false};
    // An unusable pointer may be the older layout's database itself.
    auto migrated = layout.snapshot_legacy_active();
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    if (!*migrated) return std::unexpected(std::move(active.error()));
    return ActiveReading{.generation = std::move(**migrated), .legacy = true};
  };
  auto active = co_await blocking_until(database, found.deadline, std::move(read_active));
  if (!active) co_return std::unexpected(std::move(active.error()));
  found.opened_generation = active->generation;
  found.legacy = active->legacy;

  Index index;
  std::optional<GraphResult<Inventory>> physical;
  // The early store is used only if the pointer still names its generation. If that store had
  // failed to open, index becomes null and physical holds an error, so the generation is not
  // opened a second time and the code ends in the in-line rebuild.
  if (early && !found.legacy && found.opened_generation == early->generation) {
    index = std::move(early->index);
    physical = std::move(early->inventory);
  }
  early.reset();  // a store opened early for another generation closes here
  if (found.opened_generation && !physical) {
    // A generation that cannot be opened is rebuilt, not reported.
    auto opened = co_await open_store_until(database, found.deadline, layout, *found.opened_generation, query_timeout);
    // On this path physical stays empty; the inventory is read further down, once the versions are
    // known to match.
    if (opened) index = DodovadSearchIndex::from_store(std::move(*opened));
  }

  BlockingWork<std::optional<fs::path>> read_again = [layout] { return layout.active_generation(); };
  // Read again because the pointer may have moved while the store was being opened; an index from
  // a generation it no longer names must not be served.
  auto second = co_await blocking_until(database, found.deadline, std::move(read_again));
  if (second) {
    found.second_pointer = *second;
    // Two empty values are equal as well, so a store with no active generation on either reading
    // counts as unchanged.
    found.pointer_unchanged = found.second_pointer == found.opened_generation;
  } else {
    // A failed second reading counts as a change if a generation had been found before, and as no
    // change if there was none.
    found.pointer_unchanged = !found.opened_generation;
  }

  const bool in_step = found.pointer_unchanged && !found.legacy;
  if (in_step) {
    auto versions = co_await versions_match(database, found.versions, found.deadline);
    if (!versions) co_return std::unexpected(std::move(versions.error()));
    if (*versions && index) {
      if (!physical) {
        Step<SearchInventory> read_inventory = [index] { return index->inventory(); };
        auto read = co_await until<SearchInventory>(found.deadline, std::move(read_inventory));
        if (read) {
          physical = std::make_shared<const SearchInventory>(std::move(*read));
        } else {
          // The failure is kept in physical, not returned, so that index_agrees and
          // damaged_targets can answer with it and lead to a rebuild.
          physical = std::unexpected(std::move(read.error()));
        }
      }
      auto matches = co_await index_agrees(index, canonical, *physical, found.deadline);
      if (matches && *matches) co_return index;
      // A plain false means the comparison ran and found a difference, so it is worth asking which
      // targets are affected. An error skips this and falls through to the in-line rebuild.
      if (matches) {
        auto damaged = co_await damaged_targets(index, canonical, *physical, found.deadline);
        if (damaged) {
          // Marked before the index is returned, so callers see these targets as rebuilding from
          // the start; finish_rebuild settles the marks later. An empty set still starts the
          // rebuild, because the mismatch was already established.
          index->mark_rebuilding(*damaged);
          // The coroutine takes its arguments by value, which it needs because it goes on after
          // this function and found are gone. It gets the default time limit, counted from its own
          // start, not what is left of found.deadline. An index here implies that
          // opened_generation is set.
          auto rebuild =
              background_rebuild(layout, database, index, query_timeout, found.versions, *found.opened_generation);
          co_await index->start_background(std::move(rebuild));
          co_return index;
        }
      }
    }
  }

  index.reset();  // its store closes before a new generation is written
  // Reached when the pointer moved, the layout was the older one, a version differed, no store
  // opened, or the comparison itself failed.
  co_return co_await rebuild_in_line(database, found);
}

}  // namespace vostrek::graph_server::search_index
