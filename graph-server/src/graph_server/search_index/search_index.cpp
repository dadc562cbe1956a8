#include "graph_server/search_index/search_index.h"

#include <future>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "graph/query/candidates.h"
#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/query/candidates.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/write.h"
#include "graph_server/search_index/writes.h"

namespace vostrek::graph_server::search_index {

namespace {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

graph::GraphError refusal(std::string_view format, graph::SearchTarget target) {
  return graph::GraphError::internal(fmt::format(fmt::runtime(format), target.to_string()));
}

}  // namespace

StoreOptions scoring_store_options() {
  return StoreOptions{.query_timeout = std::chrono::milliseconds(5000 * budget_stretch),
                      .buffer_pool_bytes = std::uint64_t{64} << 20,
                      .max_threads = 1};
}

std::size_t DodovadSearchIndex::TargetHash::operator()(const graph::SearchTarget& target) const noexcept {
  // splitmix64 of the target's plain hash and the seed.
  std::uint64_t x = std::hash<graph::SearchTarget>{}(target) ^ process_seed();
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

DodovadSearchIndex::DodovadSearchIndex(std::shared_ptr<DodovadStore> store)
    : layout_(store->layout()), publication_gate_(std::make_shared<async::AsyncRwLock>()), store_(std::move(store)) {}

std::shared_ptr<DodovadSearchIndex> DodovadSearchIndex::from_store(std::shared_ptr<DodovadStore> store) {
  return std::make_shared<DodovadSearchIndex>(std::move(store));
}

std::expected<std::shared_ptr<DodovadSearchIndex>, ChainedError> DodovadSearchIndex::open_in_memory(
    StoreOptions options) {
  auto store = DodovadStore::open(std::string(in_memory), options);
  if (!store) return std::unexpected(std::move(store.error()));
  // A store in memory starts empty; it gets the schema before anything can
  // publish into it.
  std::promise<std::expected<void, ChainedError>> created;
  auto done = created.get_future();
  // Owned by the job: a job dropped unrun breaks the promise.
  auto job = [created = std::move(created)](lbug::main::Connection* connection) mutable {
    try {
      created.set_value(schema::create(*connection));
    } catch (const std::exception& error) {
      created.set_value(std::unexpected(ChainedError(error.what()).context("create the Dodovad search schema")));
    }
  };
  if (auto submitted = (*store)->submit(std::move(job)); !submitted) return std::unexpected(submitted.error());
  std::expected<void, ChainedError> outcome;
  try {
    outcome = done.get();
  } catch (const std::future_error&) {
    return std::unexpected(ChainedError(std::string(detail::job_dropped)));
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return from_store(std::move(*store));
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

void DodovadSearchIndex::mark_rebuilding(const std::set<graph::SearchTarget>& targets) noexcept {
  {
    std::unique_lock pending(pending_lock_);
    std::erase_if(pending_publications_, [&](const auto& entry) { return targets.contains(entry.first); });
  }
  std::unique_lock lock(readiness_lock_);
  for (const auto& target : targets) readiness_[target] = SearchTargetReadiness::rebuilding;
  rebuilding_.store(true, std::memory_order_release);
}

void DodovadSearchIndex::finish_rebuild(bool success) noexcept {
  std::unique_lock lock(readiness_lock_);
  for (auto& [target, readiness] : readiness_) {
    if (readiness == SearchTargetReadiness::rebuilding) {
      readiness = success ? SearchTargetReadiness::ready : SearchTargetReadiness::rebuild_failed;
    }
  }
  rebuilding_.store(false, std::memory_order_release);
  readiness_changed_.notify_all();
}

SearchTargetReadiness DodovadSearchIndex::target_readiness(graph::SearchTarget target) const noexcept {
  std::shared_lock lock(readiness_lock_);
  const auto found = readiness_.find(target);
  return found == readiness_.end() ? SearchTargetReadiness::ready : found->second;
}

std::optional<graph::GraphError> DodovadSearchIndex::unusable(graph::SearchTarget target) const {
  switch (target_readiness(target)) {
    case SearchTargetReadiness::rebuilding:
      return refusal("search target {} is rebuilding", target);
    case SearchTargetReadiness::rebuild_failed:
      return refusal("search target {} rebuild failed", target);
    case SearchTargetReadiness::ready:
    case SearchTargetReadiness::awaiting_canonical_reconciliation:
      break;
  }
  return std::nullopt;
}

boost::asio::awaitable<graph::GraphResult<SearchInventory>> DodovadSearchIndex::inventory() {
  const auto store = current_store();
  auto work = [](lbug::main::Connection& connection) { return physical_inventory(connection); };
  auto read = co_await store->run(std::move(work));
  if (!read) co_return std::unexpected(internal(read.error()));
  co_return std::move(*read);
}

boost::asio::awaitable<graph::GraphResult<std::uint64_t>> DodovadSearchIndex::revision_count() {
  const auto store = current_store();
  auto work = [](lbug::main::Connection& connection) {
    return search_index::revision_count(prepared_statements(connection));
  };
  auto count = co_await store->run(std::move(work));
  if (!count) co_return std::unexpected(internal(count.error()));
  co_return *count;
}

boost::asio::awaitable<graph::GraphResult<std::vector<std::string>>> DodovadSearchIndex::revision_targets() {
  const auto store = current_store();
  auto work = [](lbug::main::Connection& connection) {
    return search_index::revision_targets(prepared_statements(connection));
  };
  auto targets = co_await store->run(std::move(work));
  if (!targets) co_return std::unexpected(internal(targets.error()));
  co_return std::move(*targets);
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
  const auto self = shared_from_this();
  for (;;) {
    // The ticket first: a rebuild that finishes after it wakes the wait.
    const auto ticket = readiness_changed_.listen();
    if (target_readiness(target) != SearchTargetReadiness::rebuilding) {
      if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
      co_return graph::GraphResult<void>{};
    }
    auto wait = readiness_changed_.async_wait(ticket, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    if (error) co_return std::unexpected(refusal("search target {} is rebuilding", target));
  }
}

boost::asio::awaitable<graph::GraphResult<std::optional<graph::SearchIndexRevision>>> DodovadSearchIndex::revision(
    graph::SearchTarget target) {
  const auto self = shared_from_this();
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  auto permit = co_await publication_gate_->lock_shared();
  // A rebuild may have marked the target while this waited for the gate.
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  const auto store = current_store();
  auto work = [target](lbug::main::Connection& connection) {
    return read_revision(prepared_statements(connection), target);
  };
  auto read = co_await store->run(std::move(work));
  permit.release();
  if (!read) co_return std::unexpected(internal(read.error()));
  co_return *read;
}

boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> DodovadSearchIndex::begin(
    graph::SearchTarget target, graph::SearchIndexRevision revision) {
  return begin_until(target, revision, std::chrono::steady_clock::now() + default_write_deadline);
}

boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> DodovadSearchIndex::begin_until(
    graph::SearchTarget target, graph::SearchIndexRevision revision, graph::SearchDeadline deadline) {
  using Begun = std::unique_ptr<graph::SearchIndexWrite>;
  auto self = shared_from_this();
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  auto permit = co_await publication_gate_->lock_shared();
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  auto store = current_store();
  // A deadline already past queues nothing ("the Dodovad operation
  // deadline expired"); one that passes while queued still begins, and
  // then the worker rolls back what nobody waits for.
  auto work = [](lbug::main::Connection& connection) { return exec(connection, "BEGIN TRANSACTION"); };
  auto undo = [](lbug::main::Connection& connection, std::expected<void, ChainedError> began) {
    if (began) (void)exec(connection, "ROLLBACK");
  };
  auto began = co_await store->run_undoable_until(std::move(work), std::move(undo), deadline);
  if (!began) co_return std::unexpected(internal(began.error()));
  co_return Begun(
      std::make_unique<DodovadWrite>(target, deadline, std::move(store), std::move(self), std::move(permit), revision));
}

graph::GraphResult<void> DodovadSearchIndex::canonical_commit_unknown(graph::SearchTarget target,
                                                                      std::string_view publication_identity) noexcept {
  const SearchTargetReadiness readiness = target_readiness(target);
  std::unique_lock pending(pending_lock_);
  switch (readiness) {
    case SearchTargetReadiness::ready: {
      pending_publications_.insert_or_assign(target, std::string(publication_identity));
      std::unique_lock lock(readiness_lock_);
      readiness_[target] = SearchTargetReadiness::awaiting_canonical_reconciliation;
      return {};
    }
    case SearchTargetReadiness::awaiting_canonical_reconciliation: {
      const auto found = pending_publications_.find(target);
      if (found != pending_publications_.end() && found->second == publication_identity) return {};
      return std::unexpected(refusal("search target {} is awaiting canonical reconciliation", target));
    }
    case SearchTargetReadiness::rebuilding:
    case SearchTargetReadiness::rebuild_failed:
      break;
  }
  return std::unexpected(refusal("search target {} is not ready for publication", target));
}

bool DodovadSearchIndex::canonical_commit_is_unknown(graph::SearchTarget target) noexcept {
  return target_readiness(target) == SearchTargetReadiness::awaiting_canonical_reconciliation;
}

void DodovadSearchIndex::canonical_commit_confirmed(graph::SearchTarget target) noexcept {
  {
    std::unique_lock pending(pending_lock_);
    pending_publications_.erase(target);
  }
  std::unique_lock lock(readiness_lock_);
  const auto found = readiness_.find(target);
  if (found != readiness_.end() && found->second == SearchTargetReadiness::awaiting_canonical_reconciliation) {
    found->second = SearchTargetReadiness::ready;
  }
}

}  // namespace vostrek::graph_server::search_index
