#pragma once
// Giving finished attempts' execution leases back to the harness service.
// `reconcile_terminal_execution_lease` settles one attempt's lease now: the
// guard, the debt, the harness release, the record of the release and,
// when the record changed nothing, a second read of the debt. Whatever it
// leaves owed, the reconciler takes up: one task per process that, each
// time it is woken, releases every debt in ascending attempt id and backs
// off (100 ms, doubling to 30 s) while any stays owed.
//
//   auto reconciler = runs::ExecutionLeaseReconciler::start(executor, service, client);
//   reconciler.schedule();  // the first pass settles the previous process's debts
//
// Failures are written to standard error by the function that met them;
// nothing here returns an error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app_server/product/service.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// True when the lease is settled (released and recorded, or nothing owed);
// false when it must be tried again later, a release in progress elsewhere
// in the process included.
async::Awaitable<bool> reconcile_terminal_execution_lease(const product::ProductService& service,
                                                          const runtime::RuntimeClient& client,
                                                          std::int64_t attempt_id);

// The pauses of one pass: `first`, doubling, capped at `cap`.
struct LeaseBackOff {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds cap{30'000};
};

// The next pause after `delay`.
std::chrono::milliseconds next_lease_back_off(std::chrono::milliseconds delay, const LeaseBackOff& bounds) noexcept;

namespace detail {
struct ReconcilerSignal;
}

// The handle of the running reconciler; copies share its wake-up signal.
// The task lives as long as its executor's context runs.
class ExecutionLeaseReconciler {
 public:
  static ExecutionLeaseReconciler start(const boost::asio::any_io_executor& executor, product::ProductService service,
                                        runtime::RuntimeClient client, LeaseBackOff back_off = {});

  // Wakes the task; a wake-up given while it is busy is kept (one at most)
  // and ends its next wait at once. Never blocks, never fails.
  void schedule() const;

 private:
  explicit ExecutionLeaseReconciler(std::shared_ptr<detail::ReconcilerSignal> signal) : signal_(std::move(signal)) {}
  std::shared_ptr<detail::ReconcilerSignal> signal_;
};

}  // namespace vostrek::app_server::runs
