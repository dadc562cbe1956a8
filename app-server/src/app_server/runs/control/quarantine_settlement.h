#pragma once
// The settlement of a quarantined interaction: one whose run ended while
// the graph server's canonical outcome could not be confirmed, stored
// "failed" with an error beginning "Canonical reconciliation pending:".
// The reads that show one settle it first: it is promoted to "accepted"
// with the graph's output, returned to "not_started" with its inputs back
// in the draft, marked as an unresolved legacy invocation, or left
// quarantined for the next read, with the reason as the error.
//
//   if (auto settled = co_await control::reconcile_quarantined_interaction(service, client, record, reconciler);
//       !settled) ...  // the record stays as it was; the next read tries again
//
// Settlement holds no lock: every write is a guarded move of the
// quarantined state, so of two settlements of one interaction the second
// matches nothing, rereads, and succeeds when the first promoted it to the
// same output.
#include <expected>

#include "app_server/records/product_records.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}
namespace vostrek::app_server::runtime {
class RuntimeError;
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::runs {
class ExecutionLeaseReconciler;
}

namespace vostrek::app_server::runs::control {

using QuarantineResult = std::expected<void, runtime::RuntimeError>;

// Settles the interaction, updating `interaction` to what it became. The
// sentences of a refusal are protocol errors; the runtime client's own
// failures pass unchanged. A refusal past the graph binding check has
// revoked the node's graph capabilities all the same.
[[nodiscard]] async::Awaitable<QuarantineResult> settle_quarantined_interaction(const product::ProductService& service,
                                                                                const runtime::RuntimeClient& client,
                                                                                product::Interaction& interaction);

// The settlement, then one wake-up of the lease reconciler when one is
// given, whatever the settlement's outcome.
[[nodiscard]] async::Awaitable<QuarantineResult> reconcile_quarantined_interaction(
    const product::ProductService& service, const runtime::RuntimeClient& client, product::Interaction& interaction,
    const ExecutionLeaseReconciler* reconciler);

}  // namespace vostrek::app_server::runs::control
