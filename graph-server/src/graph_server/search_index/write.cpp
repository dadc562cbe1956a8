/*
 * Runs one index write transaction as jobs on the store's database connection: apply and remove
 * change the index, then commit or rollback ends it. finished_ ties the calls together; once it is
 * set, each of them returns an error without starting a job. A failed apply or remove does not set
 * it, so the transaction still has to be ended, by rollback or by the destructor.
 */
#include "graph_server/search_index/write.h"

#include <atomic>
#include <utility>

#include "graph/model/accepted_graph.h"
#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/writes.h"

namespace vostrek::graph_server::search_index {

namespace {

constexpr std::string_view ended = "the index write has already ended";

}  // namespace

// Takes over the permit and the upkeep hold, which finish() releases.
DodovadWrite::DodovadWrite(graph::SearchTarget target, Deadline deadline, std::shared_ptr<DodovadStore> store,
                           std::shared_ptr<DodovadSearchIndex> index, async::SharedGuard permit, UpkeepHold upkeep,
                           graph::SearchIndexRevision revision) noexcept
    : target_(target),
      deadline_(deadline),
      store_(std::move(store)),
      index_(std::move(index)),
      permit_(std::move(permit)),
      upkeep_(std::move(upkeep)),
      revision_(revision) {}

DodovadWrite::~DodovadWrite() {
  if (finished_) return;
  // Queued behind whatever this write still has on the worker.
  store_->detach([](lbug::main::Connection* connection) { (void)exec(*connection, "ROLLBACK"); });
}

// Gives up both guards, so commit calls it only if its job started, and rollback only after
// waiting for its job.
void DodovadWrite::finish() noexcept {
  finished_ = true;
  permit_.release();
  upkeep_.release();
}

boost::asio::awaitable<graph::GraphResult<void>> DodovadWrite::apply(graph::AcceptedGraphPublication&& publication,
                                                                     std::vector<graph::SearchTarget> targets) {
  if (finished_) co_return std::unexpected(internal(ChainedError(std::string(ended))));
  // The job owns the publication and the targets, since it can outlive this coroutine when the
  // deadline passes first.
  auto work = [publication = std::move(publication),
               targets = std::move(targets)](lbug::main::Connection& connection) -> std::expected<void, ChainedError> {
    return apply_closure(prepared_statements(connection), targets, publication);
  };
  auto applied = co_await store_->run_until(std::move(work), deadline_);
  if (!applied) co_return std::unexpected(internal(applied.error()));
  co_return graph::GraphResult<void>{};
}

boost::asio::awaitable<graph::GraphResult<void>> DodovadWrite::remove(graph::AcceptedGraphPublication&& publication) {
  if (finished_) co_return std::unexpected(internal(ChainedError(std::string(ended))));
  auto work = [publication =
                   std::move(publication)](lbug::main::Connection& connection) -> std::expected<void, ChainedError> {
    return remove_closure(prepared_statements(connection), publication);
  };
  auto removed = co_await store_->run_until(std::move(work), deadline_);
  if (!removed) co_return std::unexpected(internal(removed.error()));
  co_return graph::GraphResult<void>{};
}

boost::asio::awaitable<graph::GraphResult<graph::SearchIndexRevision>> DodovadWrite::commit() {
  if (finished_) co_return std::unexpected(internal(ChainedError(std::string(ended))));
  // Whether the job reached the worker: one that did has committed or
  // rolled back; one that did not leaves the transaction to the drop.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The epoch moves on the worker, with the commit itself: a commit whose
  // caller stopped waiting still moved the index.
  auto work = [ran, epoch = index_->epoch_, target = target_,
               revision = revision_](lbug::main::Connection& connection) -> std::expected<void, ChainedError> {
    // Set before the commit is tried, so a failed commit also counts as having reached the worker.
    // The release store pairs with the acquire load after the wait.
    ran->store(true, std::memory_order_release);
    auto committed = commit_revision(prepared_statements(connection), target, revision);
    // Left alone when the commit fails. The job holds its own copy of epoch and does not reach
    // through this object, which may be gone by then.
    if (committed) epoch->fetch_add(1, std::memory_order_acq_rel);
    return committed;
  };
  auto committed = co_await store_->run_until(std::move(work), deadline_);
  // The flag decides, not the result: a commit that failed on the worker has ended the write,
  // while one whose job did not start can still be rolled back.
  if (ran->load(std::memory_order_acquire)) finish();
  if (!committed) co_return std::unexpected(internal(committed.error()));
  co_return revision_;
}

// Uses run without the deadline, so a write whose time is already up can still be undone.
boost::asio::awaitable<graph::GraphResult<void>> DodovadWrite::rollback() {
  if (finished_) co_return std::unexpected(internal(ChainedError(std::string(ended))));
  // Finished whatever comes of it: the job runs even if nobody waits.
  finished_ = true;
  auto work = [](lbug::main::Connection& connection) -> std::expected<void, ChainedError> {
    return rollback_write(prepared_statements(connection));
  };
  auto rolled_back = co_await store_->run(std::move(work));
  // The guards are held until the wait is over, and are released even when the rollback reports an
  // error.
  finish();
  if (!rolled_back) co_return std::unexpected(internal(rolled_back.error()));
  co_return graph::GraphResult<void>{};
}

}  // namespace vostrek::graph_server::search_index
