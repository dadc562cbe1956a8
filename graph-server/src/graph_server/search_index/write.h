#pragma once
// One open index transaction of one search target, begun by
// DodovadSearchIndex::begin_until on the store's worker. apply, remove and
// commit are jobs bound to the write's deadline; rollback is not. A write
// dropped while open hands the store a "ROLLBACK" nobody waits for, so the
// transaction begun for it never stays open. It keeps its shared permit of
// the publication gate until it ends, so a rebuild waits for it, and holds
// the store's upkeep off as long.
#include <memory>
#include <vector>

#include "graph/search_index.h"
#include "graph_server/search_index/search_index.h"
#include "graph_server/search_index/store.h"
#include "support/async/rw_lock.h"

namespace vostrek::graph_server::search_index {

class DodovadWrite final : public graph::SearchIndexWrite {
 public:
  DodovadWrite(graph::SearchTarget target, Deadline deadline, std::shared_ptr<DodovadStore> store,
               std::shared_ptr<DodovadSearchIndex> index, async::SharedGuard permit, UpkeepHold upkeep,
               graph::SearchIndexRevision revision) noexcept;
  ~DodovadWrite() override;
  DodovadWrite(const DodovadWrite&) = delete;
  DodovadWrite& operator=(const DodovadWrite&) = delete;

  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> apply(
      graph::AcceptedGraphPublication&& publication, std::vector<graph::SearchTarget> targets) override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> remove(
      graph::AcceptedGraphPublication&& publication) override;
  // Records the revision and commits; the write is finished once its job
  // ran, whatever came of it (a failed commit was rolled back there).
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<graph::SearchIndexRevision>> commit() override;
  [[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> rollback() override;

  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  void finish() noexcept;

  graph::SearchTarget target_;
  Deadline deadline_;
  std::shared_ptr<DodovadStore> store_;
  // Before the permit, so that the permit goes back to a gate still alive.
  std::shared_ptr<DodovadSearchIndex> index_;
  async::SharedGuard permit_;
  // Released after a dropped write's rollback was queued, so that upkeep
  // it lets run comes behind that rollback.
  UpkeepHold upkeep_;
  graph::SearchIndexRevision revision_;
  bool finished_ = false;
};

}  // namespace vostrek::graph_server::search_index
