#include "graph_server/search_index/search_index.h"

#include <mutex>

#include "graph/query/candidates.h"
#include "graph_server/search_index/query.h"

namespace vostrek::graph_server::search_index {

StoreOptions scoring_store_options() {
  return StoreOptions{
      .query_timeout = std::chrono::milliseconds(5000), .buffer_pool_bytes = std::uint64_t{64} << 20, .max_threads = 1};
}

DodovadSearchIndex::DodovadSearchIndex(std::shared_ptr<DodovadStore> store)
    : publication_gate_(std::make_shared<async::AsyncRwLock>()), store_(std::move(store)) {}

std::expected<std::shared_ptr<DodovadSearchIndex>, ChainedError> DodovadSearchIndex::open_in_memory(
    StoreOptions options) {
  auto store = DodovadStore::open(std::string(in_memory), options);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::make_shared<DodovadSearchIndex>(std::move(*store));
}

std::shared_ptr<DodovadStore> DodovadSearchIndex::current_store() const {
  std::shared_lock lock(store_lock_);
  return store_;
}

void DodovadSearchIndex::install_store(std::shared_ptr<DodovadStore> store) {
  std::shared_ptr<DodovadStore> old;
  {
    std::unique_lock lock(store_lock_);
    old = std::exchange(store_, std::move(store));
  }
  // The old store closes (and joins its worker) outside the lock, once its
  // last user lets go.
}

boost::asio::awaitable<graph::GraphResult<std::vector<graph::TextCandidate>>> DodovadSearchIndex::discover_candidates(
    std::vector<graph::TextCandidate> candidates, std::string phrase, std::uint64_t limit) {
  using Ranked = std::vector<graph::TextCandidate>;
  if (candidates.size() > max_candidates || phrase.size() > max_phrase_bytes || limit < 1 ||
      limit > max_candidate_limit) {
    co_return std::unexpected(graph::GraphError::internal("catalog retrieval budget exceeded"));
  }
  const Deadline deadline = std::chrono::steady_clock::now() + discovery_deadline;
  auto permit = co_await publication_gate_->lock_shared_until(deadline);
  if (!permit) co_return std::unexpected(graph::GraphError::internal("catalog retrieval deadline exceeded"));

  const auto store = current_store();
  auto work = [candidates = std::move(candidates), phrase = std::move(phrase),
               limit](lbug::main::Connection& connection) -> std::expected<Ranked, ChainedError> {
    return search_index::discover_candidates(connection, candidates, phrase, limit);
  };
  auto ranked = co_await store->run_until(std::move(work), deadline);
  if (!ranked) co_return std::unexpected(internal(ranked.error()));
  co_return std::move(*ranked);
}

boost::asio::awaitable<graph::GraphResult<void>> DodovadSearchIndex::wait_until_available(graph::SearchTarget target) {
  return unindexed_.wait_until_available(target);
}

boost::asio::awaitable<graph::GraphResult<std::optional<graph::SearchIndexRevision>>> DodovadSearchIndex::revision(
    graph::SearchTarget target) {
  return unindexed_.revision(target);
}

boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> DodovadSearchIndex::begin(
    graph::SearchTarget target, graph::SearchIndexRevision revision) {
  return unindexed_.begin(target, revision);
}

boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> DodovadSearchIndex::begin_until(
    graph::SearchTarget target, graph::SearchIndexRevision revision, graph::SearchDeadline deadline) {
  return unindexed_.begin_until(target, revision, deadline);
}

graph::GraphResult<void> DodovadSearchIndex::canonical_commit_unknown(graph::SearchTarget target,
                                                                      std::string_view publication_identity) {
  return unindexed_.canonical_commit_unknown(target, publication_identity);
}

bool DodovadSearchIndex::canonical_commit_is_unknown(graph::SearchTarget target) {
  return unindexed_.canonical_commit_is_unknown(target);
}

void DodovadSearchIndex::canonical_commit_confirmed(graph::SearchTarget target) {
  unindexed_.canonical_commit_confirmed(target);
}

}  // namespace vostrek::graph_server::search_index
