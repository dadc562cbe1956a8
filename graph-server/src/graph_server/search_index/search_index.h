#pragma once
// The graph server's handle on its search index: the store that serves it
// now (a rebuild installs another), the readiness of every search target,
// the publications whose SQLite commit is not yet confirmed, the
// publication gate that index writes and reads pass shared and a rebuild
// takes alone, and the epoch of index commits by which a rebuild sees that
// the live index moved. Every engine call runs as a job on the current
// store's worker, but for the scoring of resident candidates, which runs on
// the handle's scoring store. Shared as std::shared_ptr; a write holds one
// too.
//
// Lock order: the pending-publication lock before the readiness lock; the
// store and scoring locks are taken alone. None is held across a wait.
// Whatever holds one does only map or pointer work inside a noexcept
// function, so a fault there (an allocation failure) ends the program
// rather than leaving a lock broken.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/search_index.h"
#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/readiness_notifier.h"
#include "graph_server/search_index/store.h"
#include "support/async/rw_lock.h"
#include "support/async/semaphore.h"
#include "support/budget_stretch.h"

namespace vostrek::graph {
struct PreparedQuery;
struct QueryReadPermit;
}  // namespace vostrek::graph

namespace vostrek::graph_server::search_index {

namespace query {
class QueryCancellation;
struct GraphQueryResult;
struct GraphQueryFailure;
}  // namespace query

// The bounds of one discovery.
inline constexpr std::size_t max_candidates = 10'000;
inline constexpr std::size_t max_phrase_bytes = 512;
inline constexpr std::uint64_t max_candidate_limit = 48;
inline constexpr std::chrono::seconds discovery_deadline{2};

// Publications between their availability wait and their end at once.
// They take the graph store's write one after another anyway; more of them
// in flight only queue there, ahead of every other writer of the process.
inline constexpr std::size_t max_publications_in_flight = 3;

// What `begin` gives a write.
inline constexpr std::chrono::seconds default_write_deadline{5 * budget_stretch};

// What the scoring store is opened with: it keeps at most the resident
// candidates, so a small buffer pool and few engine threads are plenty.
StoreOptions scoring_store_options();

struct ResidentTable;  // query/candidates.h

// A target without an entry is ready.
enum class SearchTargetReadiness : std::uint8_t {
  ready,
  // Its index commit is not yet matched by a confirmed SQLite commit.
  awaiting_canonical_reconciliation,
  rebuilding,
  rebuild_failed,
};

class DodovadWrite;

// What opening leaves running once the server serves (the background
// rebuild), owned by the index it works on; the handle has the type.
struct BackgroundWork;

class DodovadSearchIndex final : public graph::SearchIndex, public std::enable_shared_from_this<DodovadSearchIndex> {
 public:
  // Prefer `from_store`.
  explicit DodovadSearchIndex(std::shared_ptr<DodovadStore> store);

  // Takes an opened store as the one that serves the index; the layout is
  // the store's.
  static std::shared_ptr<DodovadSearchIndex> from_store(std::shared_ptr<DodovadStore> store);

  // An in-memory store with `options` and the index schema; blocks while
  // the worker opens it.
  [[nodiscard]] static std::expected<std::shared_ptr<DodovadSearchIndex>, ChainedError> open_in_memory(
      StoreOptions options = scoring_store_options());

  // The store serving now; a caller keeps using the one it got.
  std::shared_ptr<DodovadStore> current_store() const;
  // Jobs already holding the old store finish on it; it closes with its
  // last user.
  void install_store(std::shared_ptr<DodovadStore> store);

  // Drops the targets' pending publications and marks them rebuilding.
  void mark_rebuilding(const std::set<graph::SearchTarget>& targets) noexcept;
  // Every rebuilding target becomes ready, or failed; wakes every waiter.
  void finish_rebuild(bool success) noexcept;
  [[nodiscard]] bool rebuilding() const noexcept { return rebuilding_.load(std::memory_order_acquire); }

  SearchTargetReadiness target_readiness(graph::SearchTarget target) const noexcept;
  // Successful index commits so far.
  std::uint64_t epoch() const noexcept { return epoch_->load(std::memory_order_acquire); }

  // Jobs on the current store, without the gate and without a deadline.
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<SearchInventory>> inventory();
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::uint64_t>> revision_count();
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::vector<std::string>>> revision_targets();

  // Checks the budget (resident and given candidates together), then
  // scores within 2 s: on the serving store when there are no resident
  // candidates, else on the scoring store. That store is opened in memory on
  // the first call with resident candidates (blocking the caller's thread
  // while the engine opens it), which it takes into its table then, before
  // that call's 2 s start; later calls must bring the same list.
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::vector<graph::TextCandidate>>> discover_candidates(
      graph::ResidentCandidates resident, std::vector<graph::TextCandidate> candidates, std::string phrase,
      std::uint64_t limit) override;

  // Runs one prepared query bound to the reader's permit (query/execute.h
  // has the types): re-authorizes, checks the readiness of the target (the
  // project's for a thread of a project), holds the gate shared for the
  // whole run, submits one interruptible job and races it against the
  // cancellation (which wins a tie) and the wall-time deadline. An
  // abandoned job runs to its end on the worker; its answer is dropped.
  [[nodiscard]] boost::asio::awaitable<std::expected<query::GraphQueryResult, query::GraphQueryFailure>>
  execute_prepared(graph::QueryReadPermit permit, graph::PreparedQuery prepared, query::QueryCancellation cancellation);

  // Returns once the target is not being rebuilt, fewer than
  // `max_publications_in_flight` passes are held (in arrival order) and the
  // serving store's upkeep is not due, with a pass that holds that upkeep
  // off; no limit of its own.
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<graph::SearchIndexPass>> wait_until_available(
      graph::SearchTarget target) override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::optional<graph::SearchIndexRevision>>> revision(
      graph::SearchTarget target) override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> begin(
      graph::SearchTarget target, graph::SearchIndexRevision revision) override;
  // Waits for a shared permit of the gate, without a limit, and holds it
  // in the write until the write ends, as it holds the store's upkeep off.
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> begin_until(
      graph::SearchTarget target, graph::SearchIndexRevision revision, graph::SearchDeadline deadline) override;
  [[nodiscard]] graph::GraphResult<void> canonical_commit_unknown(
      graph::SearchTarget target, std::string_view publication_identity) noexcept override;
  bool canonical_commit_is_unknown(graph::SearchTarget target) noexcept override;
  void canonical_commit_confirmed(graph::SearchTarget target) noexcept override;

  // Runs `task` on the caller's executor as background work of the index
  // and returns at once. The task looks at `background_stopping` between
  // its steps and ends early once it is set.
  [[nodiscard]] boost::asio::awaitable<void> start_background(boost::asio::awaitable<void> task);
  // Asks the background work to end and waits until all of it has ended,
  // the step it was in included; later work is not started. The server
  // calls it before its runtime and its stores go away.
  [[nodiscard]] boost::asio::awaitable<void> stop_background();
  [[nodiscard]] bool background_stopping() const noexcept;

  // Shared by every index read and transaction; a rebuild takes it alone.
  async::AsyncRwLock& publication_gate() noexcept { return *publication_gate_; }
  // The index directory of the store the handle was made from; none for
  // a store in memory.
  const std::optional<StoreLayout>& layout() const noexcept { return layout_; }

 private:
  friend class DodovadWrite;

  // Seeded per process, so that target ids cannot be picked to collide.
  struct TargetHash {
    std::size_t operator()(const graph::SearchTarget& target) const noexcept;
  };
  template <class T>
  using TargetMap = std::unordered_map<graph::SearchTarget, T, TargetHash>;

  // The refusal of a target that is being rebuilt or whose rebuild failed.
  std::optional<graph::GraphError> unusable(graph::SearchTarget target) const;

  struct Scoring {
    std::shared_ptr<DodovadStore> store;
    std::shared_ptr<const ResidentTable> table;
  };
  // The scoring store holding these resident candidates, opened and filled
  // now when there is none yet.
  [[nodiscard]] boost::asio::awaitable<std::expected<Scoring, ChainedError>> scoring_for(
      graph::ResidentCandidates resident);
  Scoring scoring() const noexcept;
  // Keeps `made` unless another was installed first; the one kept.
  Scoring install_scoring(Scoring made) noexcept;

  std::optional<StoreLayout> layout_;
  std::shared_ptr<async::AsyncRwLock> publication_gate_;
  // Shared with the passes, which may outlive the handle.
  std::shared_ptr<async::AsyncSemaphore> publications_in_flight_;
  mutable std::shared_mutex store_lock_;
  std::shared_ptr<DodovadStore> store_;
  // In memory, apart from the index's own store, whose files hold only the
  // graph; none until the first discovery with resident candidates.
  mutable std::mutex scoring_lock_;
  Scoring scoring_;
  mutable std::shared_mutex readiness_lock_;
  TargetMap<SearchTargetReadiness> readiness_;
  mutable std::shared_mutex pending_lock_;
  TargetMap<std::string> pending_publications_;
  // Shared with the commit jobs: a job must never own the handle, whose
  // end closes the store and so joins the very worker it runs on.
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  ReadinessNotifier readiness_changed_;
  std::atomic<bool> rebuilding_{false};
  std::shared_ptr<BackgroundWork> background_;
};

}  // namespace vostrek::graph_server::search_index
