#pragma once
// The execution lease debt of finished attempts, as the run road and the
// lease reconciler settle it: read one attempt's debt, guard it so that
// one reconciliation of an attempt runs at a time in the process, record
// the release, and list every debt. The guard's set lives in the product
// service and is shared by all its copies; the database alone decides
// across processes.
//
//   auto guard = product::try_begin_execution_lease_reconciliation(service, attempt_id);
//   if (!guard) return false;  // another holder reconciles it now
//   auto debt = co_await product::execution_lease_debt(service, attempt_id);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/storage/sqlite/runs/execution_leases.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

class ProductService;
struct LeaseReconciliations;

using storage::sqlite::execution_leases::ExecutionLeaseDebt;

// The only reconciler of its attempt while it lives; move-only. Dropping it
// gives the attempt back.
class ExecutionLeaseReconciliationGuard {
 public:
  ExecutionLeaseReconciliationGuard(std::shared_ptr<LeaseReconciliations> set, std::int64_t attempt_id) noexcept;
  ExecutionLeaseReconciliationGuard(ExecutionLeaseReconciliationGuard&& other) noexcept;
  ExecutionLeaseReconciliationGuard& operator=(ExecutionLeaseReconciliationGuard&&) = delete;
  ExecutionLeaseReconciliationGuard(const ExecutionLeaseReconciliationGuard&) = delete;
  ~ExecutionLeaseReconciliationGuard();

  std::int64_t attempt_id() const noexcept { return attempt_id_; }

 private:
  std::shared_ptr<LeaseReconciliations> set_;
  std::int64_t attempt_id_ = 0;
};

// A guard, or none while another holder has this attempt.
std::optional<ExecutionLeaseReconciliationGuard> try_begin_execution_lease_reconciliation(const ProductService& service,
                                                                                          std::int64_t attempt_id);

// The attempt's debt, or none when it owes nothing (no such attempt, no
// lease, released already, or still running with its native wait open).
async::Awaitable<ProductResult<std::optional<ExecutionLeaseDebt>>> execution_lease_debt(const ProductService& service,
                                                                                        std::int64_t attempt_id);
// Records the release of `execution_lease_id` now; false when the attempt
// no longer owes that lease.
async::Awaitable<ProductResult<bool>> acknowledge_execution_lease_reconciled(const ProductService& service,
                                                                             std::int64_t attempt_id,
                                                                             std::string execution_lease_id);
// Every debt, by ascending attempt id.
async::Awaitable<ProductResult<std::vector<ExecutionLeaseDebt>>> unreconciled_execution_lease_debts(
    const ProductService& service);

}  // namespace vostrek::app_server::product
