/*
 * Keeps a claim per attempt in a mutex-guarded set shared through the product service, and hands
 * the debt queries and the acknowledgement to the store. A claim begins with a successful insert
 * and ends when the guard holding the set is destroyed. The three coroutines do not look at the
 * claims, so a caller that needs exclusion takes the guard first and keeps it across its awaits.
 */
#include "app_server/product/interactions/execution_leases.h"

#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"

namespace vostrek::app_server::product {

namespace leases = storage::sqlite::execution_leases;

ExecutionLeaseReconciliationGuard::ExecutionLeaseReconciliationGuard(std::shared_ptr<LeaseReconciliations> set,
                                                                     std::int64_t attempt_id) noexcept
    : set_(std::move(set)), attempt_id_(attempt_id) {}

// The move leaves `other.set_` null, which tells the source's destructor to erase nothing;
// otherwise the claim would end while the new guard still lives.
ExecutionLeaseReconciliationGuard::ExecutionLeaseReconciliationGuard(ExecutionLeaseReconciliationGuard&& other) noexcept
    : set_(std::move(other.set_)), attempt_id_(other.attempt_id_) {}

ExecutionLeaseReconciliationGuard::~ExecutionLeaseReconciliationGuard() {
  if (!set_) return;
  const std::lock_guard lock(set_->mutex);
  set_->attempts.erase(attempt_id_);
}

std::optional<ExecutionLeaseReconciliationGuard> try_begin_execution_lease_reconciliation(const ProductService& service,
                                                                                          std::int64_t attempt_id) {
  auto set = service.shared_lease_reconciliations();
  {
    const std::lock_guard lock(set->mutex);
    // Test and claim are one insert under the lock. With 7 already in the set, a second insert of
    // 7 yields false and no guard is built, so the holder's entry stays.
    if (!set->attempts.insert(attempt_id).second) return std::nullopt;
  }
  return ExecutionLeaseReconciliationGuard(std::move(set), attempt_id);
}

boost::asio::awaitable<ProductResult<std::optional<ExecutionLeaseDebt>>> execution_lease_debt(
    const ProductService& service, std::int64_t attempt_id) {
  auto pending_debt = leases::execution_lease_debt(service.store(), attempt_id);
  auto debt = co_await std::move(pending_debt);
  co_return product_result(std::move(debt));
}

boost::asio::awaitable<ProductResult<bool>> acknowledge_execution_lease_reconciled(const ProductService& service,
                                                                                   std::int64_t attempt_id,
                                                                                   std::string execution_lease_id) {
  auto pending_acknowledged = leases::acknowledge_execution_lease_reconciled(
      service.store(), attempt_id, std::move(execution_lease_id), service::now());
  auto acknowledged = co_await std::move(pending_acknowledged);
  co_return product_result(std::move(acknowledged));
}

boost::asio::awaitable<ProductResult<std::vector<ExecutionLeaseDebt>>> unreconciled_execution_lease_debts(
    const ProductService& service) {
  auto pending_debts = leases::unreconciled_execution_lease_debts(service.store());
  auto debts = co_await std::move(pending_debts);
  co_return product_result(std::move(debts));
}

}  // namespace vostrek::app_server::product
