/*
 * Holds an attempt id in a mutex-guarded set for as long as a guard lives: the try function
 * inserts the id, and the guard's destructor erases it under the same lock.
 */
#include "app_server/runs/execution_leases.h"

#include <mutex>
#include <utility>

#include "app_server/product/service.h"

namespace vostrek::app_server::runs {

ExecutionLeaseReconciliationGuard::ExecutionLeaseReconciliationGuard(std::shared_ptr<product::LeaseReconciliations> set,
                                                                     std::int64_t attempt_id) noexcept
    : set_(std::move(set)), attempt_id_(attempt_id) {}

// Moving the pointer leaves the source with a null set, so its destructor returns early and the id
// is erased once.
ExecutionLeaseReconciliationGuard::ExecutionLeaseReconciliationGuard(ExecutionLeaseReconciliationGuard&& other) noexcept
    : set_(std::move(other.set_)), attempt_id_(other.attempt_id_) {}

ExecutionLeaseReconciliationGuard::~ExecutionLeaseReconciliationGuard() {
  if (!set_) return;
  const std::lock_guard lock(set_->mutex);
  set_->attempts.erase(attempt_id_);
}

std::optional<ExecutionLeaseReconciliationGuard> try_begin_execution_lease_reconciliation(
    const product::ProductService& service, std::int64_t attempt_id) {
  auto set = service.shared_lease_reconciliations();
  {
    const std::lock_guard lock(set->mutex);
    // The insert reports false for an id already held.
    if (!set->attempts.insert(attempt_id).second) return std::nullopt;
  }
  return ExecutionLeaseReconciliationGuard(std::move(set), attempt_id);
}

}  // namespace vostrek::app_server::runs
