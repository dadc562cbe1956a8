#pragma once
// The guard that lets one reconciliation of an attempt's execution lease run
// at a time in the process, for the run road and the lease reconciler. The
// guard's set lives in the product service and is shared by all its copies;
// the database alone decides across processes.
//
//   auto guard = runs::try_begin_execution_lease_reconciliation(service, attempt_id);
//   if (!guard) return false;  // another holder reconciles it now
//   auto debt = co_await execution_leases::execution_lease_debt(service.store(), attempt_id);
#include <cstdint>
#include <memory>
#include <optional>

namespace vostrek::app_server::product {
class ProductService;
struct LeaseReconciliations;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::runs {

// The only reconciler of its attempt while it lives; move-only. Dropping it
// gives the attempt back.
class ExecutionLeaseReconciliationGuard {
 public:
  ExecutionLeaseReconciliationGuard(std::shared_ptr<product::LeaseReconciliations> set,
                                    std::int64_t attempt_id) noexcept;
  ExecutionLeaseReconciliationGuard(ExecutionLeaseReconciliationGuard&& other) noexcept;
  ExecutionLeaseReconciliationGuard& operator=(ExecutionLeaseReconciliationGuard&&) = delete;
  ExecutionLeaseReconciliationGuard(const ExecutionLeaseReconciliationGuard&) = delete;
  ~ExecutionLeaseReconciliationGuard();

  std::int64_t attempt_id() const noexcept { return attempt_id_; }

 private:
  std::shared_ptr<product::LeaseReconciliations> set_;
  std::int64_t attempt_id_ = 0;
};

// A guard, or none while another holder has this attempt.
std::optional<ExecutionLeaseReconciliationGuard> try_begin_execution_lease_reconciliation(
    const product::ProductService& service, std::int64_t attempt_id);

}  // namespace vostrek::app_server::runs
