#include "support/sqlite/pool.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/post.hpp>
#include <malloc.h>

#include "support/async/blocking_pool.h"
#include "support/sqlite/pool_state.h"

namespace vostrek::sqlite {

namespace detail {

PoolState::PoolState(ConnectionOptions connection_options_in, PoolOptions options_in, async::BlockingPool& blocking_in)
    : connection_options(std::move(connection_options_in)),
      options(options_in),
      blocking(blocking_in),
      permits(std::max<std::size_t>(options.max_connections, 1)) {}

PoolState::~PoolState() = default;

bool PoolState::expired(const RawConnection& raw, Clock::time_point now) const noexcept {
  return now - raw.opened_at >= options.max_lifetime || now - raw.last_used >= options.idle_timeout;
}

std::expected<Connection, SqliteError> PoolState::checkout(async::SemaphoreGuard permit) {
  while (true) {
    OwnedRawConnection candidate;
    std::vector<OwnedRawConnection> stale;
    {
      std::lock_guard lock(mutex);
      if (closed) return std::unexpected(SqliteError::pool_closed());
      const auto now = Clock::now();
      while (!idle.empty() && !candidate) {
        auto raw = std::move(idle.back());
        idle.pop_back();
        if (expired(*raw, now))
          stale.push_back(std::move(raw));
        else
          candidate = std::move(raw);
      }
      // Counted before it exists, so that close() waits for it too.
      if (!candidate) ++open;
    }
    close_now(stale);
    if (candidate) {
      if (!options.test_before_acquire || candidate->alive()) return hand_out(std::move(candidate), std::move(permit));
      candidate.reset();
      forget_closed(1);
      continue;
    }
    auto opened = RawConnection::open(connection_options);
    if (!opened) {
      forget_closed(1);
      return std::unexpected(std::move(opened.error()));
    }
    return hand_out(OwnedRawConnection(opened->release()), std::move(permit));
  }
}

std::optional<Connection> PoolState::checkout_idle(async::SemaphoreGuard& permit) {
  OwnedRawConnection candidate;
  {
    std::lock_guard lock(mutex);
    if (closed || idle.empty() || expired(*idle.back(), Clock::now())) return std::nullopt;
    candidate = std::move(idle.back());
    idle.pop_back();
  }
  // The liveness probe on an idle connection reads nothing from the file.
  if (options.test_before_acquire && !candidate->alive()) {
    std::lock_guard lock(mutex);
    retire(std::move(candidate));
    return std::nullopt;
  }
  auto connection = hand_out(std::move(candidate), std::move(permit));
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

std::expected<Connection, SqliteError> PoolState::hand_out(OwnedRawConnection raw, async::SemaphoreGuard permit) {
  {
    std::lock_guard lock(mutex);
    if (closed) {
      retire(std::move(raw));
      return std::unexpected(SqliteError::pool_closed());
    }
    ++in_use;
  }
  raw->last_used = Clock::now();
  return Connection(std::move(raw), shared_from_this(), std::move(permit));
}

void PoolState::give_back(OwnedRawConnection raw) noexcept {
  // Someone may have begun a transaction by hand and left it open.
  raw->roll_back_open_transaction();
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  --in_use;
  raw->last_used = now;
  if (closed || raw->broken || now - raw->opened_at >= options.max_lifetime) {
    retire(std::move(raw));
    return;
  }
  idle.push_back(std::move(raw));
  changed.notify_all();
}

void PoolState::retire(OwnedRawConnection raw) {
  retiring.push_back(std::move(raw));
  changed.notify_all();
  // Closing the last connection checkpoints the log: not on the caller's thread.
  boost::asio::post(blocking.get_executor(), [self = shared_from_this()] { self->close_retiring(); });
}

void PoolState::close_now(std::vector<OwnedRawConnection>& connections) noexcept {
  if (connections.empty()) return;
  const auto count = connections.size();
  connections.clear();
  forget_closed(count);
}

void PoolState::forget_closed(std::size_t count) noexcept {
  std::lock_guard lock(mutex);
  open -= count;
  changed.notify_all();
}

void PoolState::close_retiring() noexcept {
  std::vector<OwnedRawConnection> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(retiring);
  }
  close_now(taken);
}

void PoolState::close() {
  std::vector<OwnedRawConnection> taken;
  {
    std::lock_guard lock(mutex);
    closed = true;
    taken.swap(idle);
    if (reaper_) reaper_->cancel();
  }
  permits.close();
  close_now(taken);
  std::unique_lock lock(mutex);
  while (true) {
    if (!retiring.empty()) {
      // Closed here rather than waiting for the blocking pool, which may be
      // the very thread running this.
      taken.swap(retiring);
      lock.unlock();
      close_now(taken);
      lock.lock();
      continue;
    }
    if (open == 0) return;
    changed.wait(lock);
  }
}

void PoolState::start_reaper() {
  std::lock_guard lock(mutex);
  reaper_.emplace(blocking.get_executor());
  schedule_reaper();
}

void PoolState::schedule_reaper() {
  using namespace std::chrono_literals;
  if (closed) return;
  const auto shortest = std::min(options.idle_timeout, options.max_lifetime);
  const auto interval = std::clamp<Clock::duration>(shortest / 2, 5ms, 30s);
  reaper_->expires_after(interval);
  reaper_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->reap();
  });
}

void PoolState::reap() noexcept {
  std::vector<OwnedRawConnection> stale;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    const auto now = Clock::now();
    std::size_t keep_open = open;
    // Oldest first, so that the most recently used connections stay.
    for (auto it = idle.begin(); it != idle.end();) {
      auto& raw = **it;
      const bool too_old = now - raw.opened_at >= options.max_lifetime;
      const bool unused = now - raw.last_used >= options.idle_timeout && keep_open > options.min_connections;
      if (too_old || unused) {
        stale.push_back(std::move(*it));
        it = idle.erase(it);
        --keep_open;
      } else {
        ++it;
      }
    }
    schedule_reaper();
  }
  close_now(stale);
}

}  // namespace detail

namespace {

// A connection drops its page cache whenever another connection has
// written, and rebuilds it in blocks of about 85 KiB on its next read.
// With glibc's default trim threshold (128 KiB) each of those frees hands
// the top of a thread's heap back to the kernel, which flushes the TLB of
// every CPU, and the next read faults it in again: several times the cost
// of the statements themselves. Freed memory up to this much stays with
// the process instead.
constexpr int allocator_trim_threshold = 16 * 1024 * 1024;

void keep_freed_memory() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TRIM_THRESHOLD, allocator_trim_threshold); });
}

SqliteError permit_failure(async::AcquireFailure failure) {
  return failure == async::AcquireFailure::closed ? SqliteError::pool_closed() : SqliteError::pool_timed_out();
}

}  // namespace

std::expected<Pool, SqliteError> Pool::open(ConnectionOptions connection_options, PoolOptions options,
                                            async::BlockingPool& blocking) {
  keep_freed_memory();
  auto state = std::make_shared<detail::PoolState>(std::move(connection_options), options, blocking);
  Pool pool(state);
  {
    auto first = pool.acquire_sync();
    if (!first) return std::unexpected(std::move(first.error()));
  }
  state->start_reaper();
  return pool;
}

boost::asio::awaitable<std::expected<Connection, SqliteError>> Pool::acquire() const {
  auto state = state_;
  auto permit = co_await state->permits.acquire_for(state->options.acquire_timeout);
  if (!permit) co_return std::unexpected(permit_failure(permit.error()));
  if (auto connection = state->checkout_idle(*permit)) co_return std::move(*connection);
  // Named: see blocking_pool.h about lambda temporaries in co_await.
  auto checkout = [state, permit = std::move(*permit)]() mutable { return state->checkout(std::move(permit)); };
  co_return co_await async::blocking(state->blocking, std::move(checkout));
}

boost::asio::awaitable<std::expected<Transaction, SqliteError>> Pool::begin_read() const {
  auto connection = co_await acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // A deferred BEGIN takes no lock and reads nothing.
  co_return Transaction::begin(std::move(*connection), TransactionMode::read);
}

boost::asio::awaitable<std::expected<Transaction, SqliteError>> Pool::begin_write() const {
  auto connection = co_await acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // May wait up to the busy timeout for another writer.
  auto begin = [connection = std::move(*connection)]() mutable {
    return Transaction::begin(std::move(connection), TransactionMode::write);
  };
  co_return co_await async::blocking(state_->blocking, std::move(begin));
}

std::expected<Connection, SqliteError> Pool::acquire_sync() const {
  auto permit = state_->permits.acquire_sync(detail::Clock::now() + state_->options.acquire_timeout);
  if (!permit) return std::unexpected(permit_failure(permit.error()));
  return state_->checkout(std::move(*permit));
}

std::expected<Transaction, SqliteError> Pool::begin_read_sync() const {
  auto connection = acquire_sync();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return Transaction::begin(std::move(*connection), TransactionMode::read);
}

std::expected<Transaction, SqliteError> Pool::begin_write_sync() const {
  auto connection = acquire_sync();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return Transaction::begin(std::move(*connection), TransactionMode::write);
}

void Pool::close() const { state_->close(); }

bool Pool::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

PoolStats Pool::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->open, state_->idle.size(), state_->in_use, state_->permits.waiting()};
}

const ConnectionOptions& Pool::connection_options() const noexcept { return state_->connection_options; }

const PoolOptions& Pool::options() const noexcept { return state_->options; }

}  // namespace vostrek::sqlite
