/*
 * Puts the check for imported conversations in front of two store writes and turns the store's
 * answers into product results. Both writes first await ensure_interaction_mutable and leave with
 * its error before they start a write of their own. The stop adds a second check between the two,
 * for completions that belong to an agent. Checks and write are separate awaits, so the write
 * itself still has to answer for a state that changed in between.
 */
#include "app_server/runs/guarded_moves.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/records/catalog/catalog_error.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/stops.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

using product::InteractionId;
using product::ProductError;
using product::ProductResult;
using product::ProductService;
namespace moves = storage::sqlite::interaction_moves;
namespace stops = storage::sqlite::stops;

boost::asio::awaitable<ProductResult<void>> ensure_interaction_mutable(const ProductService& service,
                                                                       InteractionId id) {
  VOSTREK_CO_TRY(interaction, product::get_interaction(service, id));
  // The import flag belongs to the thread, so the interaction is read first for its thread id; an
  // unreadable interaction leaves at that read, before this question is asked.
  auto imported = co_await service.store().thread_is_imported(interaction->thread_id);
  if (!imported) co_return std::unexpected(ProductError::from(std::move(imported.error())));
  if (*imported) co_return std::unexpected(ProductError::invalid_input(imported_conversation_immutable));
  co_return ProductResult<void>{};
}

boost::asio::awaitable<ProductResult<bool>> fail_interaction_completion(const ProductService& service, InteractionId id,
                                                                        std::string harness_configuration_name,
                                                                        std::string error) {
  VOSTREK_CO_TRY(mutable_, ensure_interaction_mutable(service, id));
  auto pending_failed =
      moves::fail_interaction_completion(service.store(), id, std::move(harness_configuration_name), std::move(error));
  auto failed = co_await std::move(pending_failed);
  co_return product::product_result(std::move(failed));
}

boost::asio::awaitable<ProductResult<stops::QueuedStop>> request_interaction_stop(const ProductService& service,
                                                                                  std::int64_t thread_id,
                                                                                  InteractionId id) {
  VOSTREK_CO_TRY(mutable_, ensure_interaction_mutable(service, id));
  // Asked before the write, so a refused stop leaves no stop request behind. A failed read is
  // mapped to a product error and also ends the call without a write.
  VOSTREK_CO_TRY(child, stops::is_agent_child(service.store(), thread_id, id), ProductError::from);
  if (*child) {
    co_return std::unexpected(ProductError::from(storage::StorageError::catalog(
        product::CatalogError::invalid(stops::agent_child_stop_code, stops::agent_child_stop_message))));
  }
  auto pending_stop = stops::request_interaction_stop(service.store(), thread_id, id);
  auto stop = co_await std::move(pending_stop);
  co_return product::product_result(std::move(stop));
}

}  // namespace vostrek::app_server::runs
