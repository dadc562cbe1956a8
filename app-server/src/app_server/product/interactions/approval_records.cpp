/*
 * Carries the approval operations from the product to the store: each function makes one store
 * call and hands its outcome back as a product result. The writes share one shape, in which owned
 * arguments are moved into the store's awaitable, that awaitable is awaited, and product_result
 * maps the outcome. The lookup alone adds a decision, since a missing row has to become an error
 * there. The functions are coroutines that take the service by reference and keep no state of
 * their own, so the service must still exist when the returned awaitable is run.
 */
#include "app_server/product/interactions/approval_records.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::product {

namespace approval_store = storage::sqlite::approval_records;

boost::asio::awaitable<ProductResult<approval::ApprovalReceipt>> record_approval_request(
    const ProductService& service, approval::ApprovalRequest request) {
  auto recording = approval_store::record_approval_request(service.store(), std::move(request));
  auto recorded = co_await std::move(recording);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<approval::ApprovalReceipt>> record_approval_resolution(
    const ProductService& service, approval::ApprovalResolution resolution) {
  auto recording = approval_store::record_approval_resolution(service.store(), std::move(resolution));
  auto recorded = co_await std::move(recording);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<approval::ApprovalReceipt>> get_approval(const ProductService& service,
                                                                              std::string request_id) {
  // The id is passed without a move because the not-found message below still needs it. A failed
  // read leaves here as a ProductError, so the next line only has to tell a row from no row.
  VOSTREK_CO_TRY(found, approval_store::get_approval(service.store(), request_id), ProductError::from);
  if (!*found) co_return std::unexpected(ProductError::not_found("approval request " + request_id));
  // The first star reaches the optional and the second the receipt in it, which the check above
  // has shown to be present.
  co_return std::move(**found);
}

boost::asio::awaitable<ProductResult<std::uint64_t>> abort_pending_approvals(const ProductService& service,
                                                                             std::optional<InteractionId> interaction,
                                                                             std::string rationale,
                                                                             bool restart_recovery) {
  // The clock is read once, as the call is made, and handed in with the scope and the rationale.
  // An empty `interaction` is passed on as it is, not turned into an error here.
  auto aborting = approval_store::abort_pending_approvals(service.store(), interaction, std::move(rationale),
                                                          restart_recovery, service::now());
  auto aborted = co_await std::move(aborting);
  co_return product_result(std::move(aborted));
}

boost::asio::awaitable<ProductResult<void>> record_stop_error(const ProductService& service,
                                                              InteractionId interaction) {
  auto recording = approval_store::record_stop_error(service.store(), interaction, std::string(stop_not_confirmed));
  auto recorded = co_await std::move(recording);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<bool>> end_attempt_native_wait(const ProductService& service,
                                                                    std::int64_t attempt_id) {
  auto ending = approval_store::end_attempt_native_wait(service.store(), attempt_id, service::now());
  auto ended = co_await std::move(ending);
  co_return product_result(std::move(ended));
}

}  // namespace vostrek::app_server::product
