#pragma once
// The product service's side of the runs a restart left paused or
// interrupted: the heads of a thread's restart chains, the claim of a chain
// for Resume and the way back of a run that could not start, the Discard
// and the discard text that replaces a settled stop's. Each is one
// statement or one write of the store (storage/sqlite/runs/paused_runs.h).
#include <optional>
#include <string>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/runs/paused_runs.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

class ProductService;

using storage::sqlite::paused_runs::DiscardOutcome;
using storage::sqlite::paused_runs::RestartClaim;

async::Awaitable<ProductResult<std::vector<InteractionId>>> restart_heads(const ProductService& service,
                                                                          ThreadId thread_id);
async::Awaitable<ProductResult<RestartClaim>> claim_restart_runs(const ProductService& service, ThreadId thread_id,
                                                                 std::vector<InteractionId> chain);
async::Awaitable<ProductResult<bool>> restore_restart_run(const ProductService& service, InteractionId id,
                                                          RunStatus status, std::optional<std::string> error);
async::Awaitable<ProductResult<DiscardOutcome>> discard_restart_run(const ProductService& service, ThreadId thread_id,
                                                                    InteractionId id, bool runtime_present);
async::Awaitable<ProductResult<bool>> mark_restart_discarded(const ProductService& service, InteractionId id);
async::Awaitable<ProductResult<bool>> was_discarded(const ProductService& service, InteractionId id);

}  // namespace vostrek::app_server::product
