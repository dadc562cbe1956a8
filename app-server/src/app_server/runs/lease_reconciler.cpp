/*
 * Releases the provider execution leases that finished attempts still owe and records each release
 * in the store. A background loop sleeps until schedule() wakes it, then goes through all listed
 * debts and repeats the pass with growing pauses until one pass leaves nothing unsettled. The loop
 * and schedule() share one signal whose flags and timer are touched only on its strand, which
 * takes the place of a lock. reconcile_terminal_execution_lease does the work for a single attempt
 * and can also be awaited on its own.
 */
#include "app_server/runs/lease_reconciler.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/execution_leases.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/harness/harness_execution.h"
#include "app_server/storage/sqlite/runs/execution_leases.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;

namespace detail {

// A notify-one signal on the reconciler's strand: `pending` keeps one
// wake-up that came while the task was not waiting; the timer is the wait.
struct ReconcilerSignal {
  explicit ReconcilerSignal(asio::strand<asio::any_io_executor> strand) : strand(strand), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // Several wake-ups collapse into this one flag: three calls during a running pass cause one
  // further pass, not three.
  bool pending = false;
  // Tells schedule() whether there is a timer wait to cancel.
  bool waiting = false;
};

}  // namespace detail

namespace {

// Waits on the strand until a wake-up or, with `delay`, until it elapses.
asio::awaitable<void> wait_for_wake_up(detail::ReconcilerSignal& signal,
                                       std::optional<std::chrono::milliseconds> delay) {
  // Nothing suspends between this check and the timer wait, so on the strand no wake-up can slip
  // in between and be missed.
  if (signal.pending) {
    signal.pending = false;
    co_return;
  }
  signal.waiting = true;
  if (delay) {
    signal.timer.expires_after(*delay);
  } else {
    // The farthest time point stands for no time limit; only a cancel ends this wait.
    signal.timer.expires_at(asio::steady_timer::time_point::max());
  }
  boost::system::error_code woken;
  // The error code is redirected because a cancel is the normal wake-up here and must not throw.
  co_await signal.timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  signal.waiting = false;
  // A cancelled wait consumed the wake-ups that cancelled it; one that came
  // after the pause elapsed is kept for the next wait.
  if (woken == asio::error::operation_aborted) signal.pending = false;
}

asio::awaitable<void> reconcile_debts(std::shared_ptr<detail::ReconcilerSignal> signal, product::ProductService service,
                                      runtime::RuntimeClient client, LeaseBackOff bounds) {
  while (true) {
    // No pass runs at start-up by itself; the first one needs a call of schedule().
    co_await wait_for_wake_up(*signal, std::nullopt);
    auto delay = bounds.first;
    while (true) {
      // Listed anew on each pass, so debts added during a pause are picked up and settled ones
      // drop out.
      auto listing = storage::sqlite::execution_leases::unreconciled_execution_lease_debts(service.store());
      auto debts = co_await std::move(listing);
      bool settled = true;
      if (!debts) {
        write_line("could not enumerate unreconciled execution leases: " + debts.error().display());
        settled = false;
      } else {
        for (const auto& debt : *debts) {
          auto reconciling = reconcile_terminal_execution_lease(service, client, debt.attempt_id);
          // A failure marks the pass as unsettled but does not stop it, so one stubborn lease
          // cannot hold up the others.
          if (!co_await std::move(reconciling)) settled = false;
        }
      }
      if (settled) break;
      // A wake-up cuts this pause short, yet the next pause still grows; only a settled pass
      // brings the delay back to its first value.
      co_await wait_for_wake_up(*signal, delay);
      delay = next_lease_back_off(delay, bounds);
    }
  }
}

}  // namespace

std::chrono::milliseconds next_lease_back_off(std::chrono::milliseconds delay, const LeaseBackOff& bounds) noexcept {
  // Comparing with half the cap before doubling keeps a large delay from overflowing. With a first
  // delay of 100 ms and a cap of 350 ms the pauses are 100, 200, 350 and then 350 again.
  if (delay >= bounds.cap / 2) return bounds.cap;
  return std::min(delay * 2, bounds.cap);
}

// True means that the attempt owes no lease any more, whoever settled it; false asks the caller to
// try again later.
asio::awaitable<bool> reconcile_terminal_execution_lease(const product::ProductService& service,
                                                         const runtime::RuntimeClient& client,
                                                         std::int64_t attempt_id) {
  // Held until this coroutine ends, across all its suspensions. Without it, the attempt is left
  // for a later try.
  auto guard = try_begin_execution_lease_reconciliation(service, attempt_id);
  if (!guard) co_return false;
  const std::string attempt = std::to_string(attempt_id);
  auto reading = storage::sqlite::execution_leases::execution_lease_debt(service.store(), attempt_id);
  auto debt = co_await std::move(reading);
  if (!debt) {
    write_line("could not read execution lease debt for attempt " + attempt + ": " + debt.error().display());
    co_return false;
  }
  if (!*debt) co_return true;
  // The release comes before its record. If recording fails, the debt remains and a later pass
  // releases again; the other order could mark a lease as settled that is still held.
  auto releasing = runtime::release_provider_execution(client, (*debt)->thread_id, (*debt)->execution_lease_id);
  auto released = co_await std::move(releasing);
  if (!released) {
    write_line("could not release terminal execution lease for attempt " + attempt + ": " +
               released.error().to_string());
    co_return false;
  }
  auto acknowledging = storage::sqlite::execution_leases::acknowledge_execution_lease_reconciled(
      service.store(), attempt_id, (*debt)->execution_lease_id, product::service::now());
  auto acknowledged = co_await std::move(acknowledging);
  if (!acknowledged) {
    write_line("released execution lease but could not persist reconciliation for attempt " + attempt + ": " +
               acknowledged.error().display());
    co_return false;
  }
  if (*acknowledged) co_return true;
  // Another holder recorded it first, or the lease changed meanwhile.
  auto rereading = storage::sqlite::execution_leases::execution_lease_debt(service.store(), attempt_id);
  auto again = co_await std::move(rereading);
  // Only a successful read that finds no debt counts as settled; a failed read or a remaining debt
  // gives false.
  co_return again && !*again;
}

ExecutionLeaseReconciler ExecutionLeaseReconciler::start(const asio::any_io_executor& executor,
                                                         product::ProductService service, runtime::RuntimeClient client,
                                                         LeaseBackOff back_off) {
  // Shared by the loop and the returned handle, so the signal lives as long as either of them.
  auto signal = std::make_shared<detail::ReconcilerSignal>(asio::make_strand(executor));
  asio::co_spawn(signal->strand, reconcile_debts(signal, std::move(service), std::move(client), back_off),
                 asio::detached);
  return ExecutionLeaseReconciler(std::move(signal));
}

void ExecutionLeaseReconciler::schedule() const {
  // Posting makes this callable from any thread, and the captured pointer keeps the signal alive
  // until the handler has run.
  asio::post(signal_->strand, [signal = signal_] {
    signal->pending = true;
    if (signal->waiting) signal->timer.cancel();
  });
}

}  // namespace vostrek::app_server::runs
