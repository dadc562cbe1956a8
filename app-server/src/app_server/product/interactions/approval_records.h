#pragma once
// The product operations over a run's approval log and the end of its
// native wait: each forwards to one write (or read) of the store.
#include <cstdint>
#include <optional>
#include <string>

#include "app_server/product/product_error.h"
#include "app_server/records/approval/approval_request.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

class ProductService;

// What a stop the run could not carry out leaves on the stop request.
inline constexpr std::string_view stop_not_confirmed = "Stop could not be confirmed. Try Stop again.";

async::Awaitable<ProductResult<approval::ApprovalReceipt>> record_approval_request(const ProductService& service,
                                                                                   approval::ApprovalRequest request);
async::Awaitable<ProductResult<approval::ApprovalReceipt>> record_approval_resolution(
    const ProductService& service, approval::ApprovalResolution resolution);
// NotFound "approval request {id}" when no request has the id.
async::Awaitable<ProductResult<approval::ApprovalReceipt>> get_approval(const ProductService& service,
                                                                        std::string request_id);
// The requests aborted, by the host, with `rationale`.
async::Awaitable<ProductResult<std::uint64_t>> abort_pending_approvals(const ProductService& service,
                                                                       std::optional<InteractionId> interaction,
                                                                       std::string rationale, bool restart_recovery);
async::Awaitable<ProductResult<void>> record_stop_error(const ProductService& service, InteractionId interaction);
// True when the attempt row changed.
async::Awaitable<ProductResult<bool>> end_attempt_native_wait(const ProductService& service, std::int64_t attempt_id);

}  // namespace vostrek::app_server::product
