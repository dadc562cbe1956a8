#pragma once
// Inside the SQLite layer only: the state a pool shares with the
// connections it has handed out.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>

#include "support/async/blocking_pool.h"
#include "support/async/semaphore.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/options.h"
#include "support/sqlite/raw_connection.h"

namespace vostrek::sqlite::detail {

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(ConnectionOptions connection_options, PoolOptions options, async::BlockingPool& blocking);
  ~PoolState();

  // For a task holding a permit: an idle connection that passes the check,
  // else a new one. May block.
  [[nodiscard]] std::expected<Connection, SqliteError> checkout(async::SemaphoreGuard permit);
  // The part of checkout that never touches the file: a recently used idle
  // connection. Leaves `permit` alone and returns nullopt otherwise.
  std::optional<Connection> checkout_idle(async::SemaphoreGuard& permit);
  void give_back(OwnedRawConnection raw) noexcept;
  void close();

  void start_reaper();

  const ConnectionOptions connection_options;
  const PoolOptions options;
  async::BlockingPool& blocking;
  async::AsyncSemaphore permits;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<OwnedRawConnection> idle;      // the back was used last
  std::vector<OwnedRawConnection> retiring;  // closed on the blocking pool
  std::size_t open = 0;
  std::size_t in_use = 0;
  bool closed = false;

 private:
  using ReaperTimer =
      boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, async::BlockingPool::executor_type>;

  bool expired(const RawConnection& raw, Clock::time_point now) const noexcept;
  [[nodiscard]] std::expected<Connection, SqliteError> hand_out(OwnedRawConnection raw, async::SemaphoreGuard permit);
  // Caller holds `mutex`: queues `raw` to be closed on the blocking pool.
  void retire(OwnedRawConnection raw);
  // Closes connections already counted in `open`; may block.
  void close_now(std::vector<OwnedRawConnection>& connections) noexcept;
  // Takes `count` connections, closed or never opened, off `open`.
  void forget_closed(std::size_t count) noexcept;
  void close_retiring() noexcept;
  void schedule_reaper();  // caller holds `mutex`
  void reap() noexcept;

  std::optional<ReaperTimer> reaper_;
};

}  // namespace vostrek::sqlite::detail
