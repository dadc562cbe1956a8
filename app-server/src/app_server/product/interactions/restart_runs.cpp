/*
 * Carries the restart operations on paused runs from the product service to the store's
 * paused_runs functions. The functions obtain the store's awaitable, await it, and let
 * product_result turn a StorageError into a ProductError. No rule is checked at this level: ids,
 * statuses and flags go down as given, and the store's answer comes back as it is.
 */
#include "app_server/product/interactions/restart_runs.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::product {

namespace paused = storage::sqlite::paused_runs;

async::Awaitable<ProductResult<std::vector<InteractionId>>> restart_heads(const ProductService& service,
                                                                          ThreadId thread_id) {
  auto reading = paused::restart_heads(service.store(), thread_id);
  // An asio awaitable is move-only and can be awaited once, hence the std::move here and in the
  // functions below.
  auto heads = co_await std::move(reading);
  co_return product_result(std::move(heads));
}

async::Awaitable<ProductResult<RestartClaim>> claim_restart_runs(const ProductService& service, ThreadId thread_id,
                                                                 std::vector<InteractionId> chain) {
  // The chain is taken by value and moved on, so a caller that needs the ids afterwards must keep
  // a copy.
  auto claiming = paused::claim_restart_runs(service.store(), thread_id, std::move(chain));
  auto claimed = co_await std::move(claiming);
  co_return product_result(std::move(claimed));
}

async::Awaitable<ProductResult<bool>> restore_restart_run(const ProductService& service, InteractionId id,
                                                          RunStatus status, std::optional<std::string> error) {
  // The caller supplies the status and error to put back; nothing here remembers what they were
  // before the claim.
  auto restoring = paused::restore_restart_run(service.store(), id, status, std::move(error));
  auto restored = co_await std::move(restoring);
  // A false answer is a success holding false, so callers must check the result first and the bool
  // second.
  co_return product_result(std::move(restored));
}

async::Awaitable<ProductResult<DiscardOutcome>> discard_restart_run(const ProductService& service, ThreadId thread_id,
                                                                    InteractionId id, bool runtime_present) {
  auto discarding = paused::discard_restart_run(service.store(), thread_id, id, runtime_present);
  auto discarded = co_await std::move(discarding);
  co_return product_result(std::move(discarded));
}

async::Awaitable<ProductResult<bool>> mark_restart_discarded(const ProductService& service, InteractionId id) {
  // Builds an owned string from the shared constant, so the text written does not depend on the
  // caller.
  auto marking = paused::mark_restart_discarded(service.store(), id, std::string(paused::discarded_text));
  auto marked = co_await std::move(marking);
  co_return product_result(std::move(marked));
}

async::Awaitable<ProductResult<bool>> was_discarded(const ProductService& service, InteractionId id) {
  auto reading = paused::was_discarded(service.store(), id);
  auto discarded = co_await std::move(reading);
  co_return product_result(std::move(discarded));
}

}  // namespace vostrek::app_server::product
