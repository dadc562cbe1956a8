#include "support/async/watch.h"

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::async::detail {

// One wait: its timer runs on a strand of its own, and the wake is posted
// to that strand, so the wake and the wait never touch the timer at once.
struct WatchWaiter {
  WatchWaiter(const boost::asio::strand<boost::asio::any_io_executor>& on, WatchCore::Clock::time_point deadline)
      : strand(on), timer(on, deadline) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  bool woken = false;  // on the strand only
};

struct WatchCore::Waiters {
  std::vector<std::shared_ptr<WatchWaiter>> list;
};

void WatchCore::advance_and_wake(std::unique_lock<std::mutex> held) {
  ++version_;
  wake_all(std::move(held));
}

void WatchCore::close() {
  auto held = lock();
  if (closed_) return;
  closed_ = true;
  wake_all(std::move(held));
}

void WatchCore::wake_all(std::unique_lock<std::mutex> held) {
  std::vector<std::shared_ptr<WatchWaiter>> woken;
  if (waiters_) woken.swap(waiters_->list);
  held.unlock();
  for (auto& waiter : woken) {
    auto wake = [waiter] {
      waiter->woken = true;
      waiter->timer.cancel();
    };
    boost::asio::post(waiter->strand, std::move(wake));
  }
}

void WatchCore::forget(const WatchWaiter* waiter) {
  const auto held = lock();
  if (!waiters_) return;
  std::erase_if(waiters_->list, [waiter](const auto& entry) { return entry.get() == waiter; });
}

namespace {

WatchWake watch_state(const WatchCore& core, std::uint64_t seen) {
  if (core.version_locked() > seen) return WatchWake::changed;
  if (core.closed_locked()) return WatchWake::closed;
  return WatchWake::elapsed;
}

}  // namespace

Awaitable<WatchWake> WatchCore::wait_past(std::shared_ptr<WatchCore> core, std::uint64_t seen,
                                          Clock::time_point deadline) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  while (true) {
    auto waiter = std::make_shared<WatchWaiter>(strand, deadline);
    {
      auto held = core->lock();
      const auto state = watch_state(*core, seen);
      if (state != WatchWake::elapsed) co_return state;
      if (Clock::now() >= deadline) co_return WatchWake::elapsed;
      if (!core->waiters_) core->waiters_ = std::make_shared<Waiters>();
      core->waiters_->list.push_back(waiter);
    }
    // The timer is armed on the strand, where the wake is posted too: a
    // wake posted before the wait is armed finds it armed.
    auto arm = [](std::shared_ptr<WatchWaiter> armed) -> boost::asio::awaitable<bool> {
      if (armed->woken) co_return true;
      boost::system::error_code ignored;
      co_await armed->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      co_return armed->woken;
    };
    auto waiting = boost::asio::co_spawn(strand, arm(waiter), boost::asio::use_awaitable);
    const bool woken = co_await std::move(waiting);
    core->forget(waiter.get());
    if (!woken) {
      // The deadline, or a cancellation of the caller: one last look.
      const auto held = core->lock();
      co_return watch_state(*core, seen);
    }
  }
}

}  // namespace vostrek::async::detail
