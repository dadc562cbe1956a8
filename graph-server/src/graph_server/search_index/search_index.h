#pragma once
// The graph server's handle on its search index. For now it holds an
// engine store of its own that scores text candidates (icon discovery);
// publication, revisions and readiness answer as the do-nothing index does
// until the index holds the graph.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "graph/search_index.h"
#include "graph_server/search_index/store.h"
#include "support/async/rw_lock.h"

namespace vostrek::graph_server::search_index {

// The bounds of one discovery.
inline constexpr std::size_t max_candidates = 10'000;
inline constexpr std::size_t max_phrase_bytes = 512;
inline constexpr std::uint64_t max_candidate_limit = 48;
inline constexpr std::chrono::seconds discovery_deadline{2};

// What the scoring store is opened with: it keeps no data, so a small
// buffer pool and few engine threads are plenty.
StoreOptions scoring_store_options();

class DodovadSearchIndex final : public graph::SearchIndex {
 public:
  // Takes an opened store as the one that serves the index.
  explicit DodovadSearchIndex(std::shared_ptr<DodovadStore> store);

  // An in-memory store with `options`; blocks while the worker opens it.
  [[nodiscard]] static std::expected<std::shared_ptr<DodovadSearchIndex>, ChainedError> open_in_memory(
      StoreOptions options = scoring_store_options());

  // The store serving now; a caller keeps using the one it got.
  std::shared_ptr<DodovadStore> current_store() const;
  void install_store(std::shared_ptr<DodovadStore> store);

  // Checks the budget, then scores on the serving store within 2 s.
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::vector<graph::TextCandidate>>> discover_candidates(
      std::vector<graph::TextCandidate> candidates, std::string phrase, std::uint64_t limit) override;

  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> wait_until_available(
      graph::SearchTarget target) override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::optional<graph::SearchIndexRevision>>> revision(
      graph::SearchTarget target) override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> begin(
      graph::SearchTarget target, graph::SearchIndexRevision revision) override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> begin_until(
      graph::SearchTarget target, graph::SearchIndexRevision revision, graph::SearchDeadline deadline) override;
  [[nodiscard]] graph::GraphResult<void> canonical_commit_unknown(graph::SearchTarget target,
                                                                  std::string_view publication_identity) override;
  bool canonical_commit_is_unknown(graph::SearchTarget target) override;
  void canonical_commit_confirmed(graph::SearchTarget target) override;

  // Shared by every index read and transaction; a rebuild takes it alone.
  async::AsyncRwLock& publication_gate() noexcept { return *publication_gate_; }

 private:
  std::shared_ptr<async::AsyncRwLock> publication_gate_;
  mutable std::shared_mutex store_lock_;
  std::shared_ptr<DodovadStore> store_;
  graph::NoSearchIndex unindexed_;
};

}  // namespace vostrek::graph_server::search_index
