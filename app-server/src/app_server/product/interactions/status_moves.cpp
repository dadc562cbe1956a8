/*
 * Moves an interaction's run status through the store, with a guard in front of the moves that
 * must not touch imported conversations. Failing, stopping and accepting first await
 * ensure_interaction_mutable and write only when it succeeds; claiming and finishing a stop go
 * straight to the store. Storage errors become ProductErrors on the way out. `service` is held by
 * reference and used again after the first await, so it must outlive the whole operation.
 */
#include "app_server/product/interactions/status_moves.h"

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/records/catalog/catalog_error.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/stops.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<void>> ensure_interaction_mutable(const ProductService& service,
                                                                       InteractionId id) {
  // The interaction is read first because the import check needs its thread id; a missing
  // interaction therefore ends here, before any thread is looked up.
  VOSTREK_CO_TRY(interaction, get_interaction(service, id));
  auto imported = co_await service.store().thread_is_imported(interaction->thread_id);
  // A failed lookup must leave before the flag is read, since `*imported` is valid only on
  // success.
  if (!imported) co_return std::unexpected(ProductError::from(std::move(imported.error())));
  if (*imported) co_return std::unexpected(ProductError::invalid_input(imported_conversation_immutable));
  co_return ProductResult<void>{};
}

boost::asio::awaitable<ProductResult<bool>> claim_interaction_preparing(const ProductService& service,
                                                                        InteractionId id) {
  auto pending_claimed = storage::sqlite::interaction_moves::claim_interaction_preparing(service.store(), id);
  auto claimed = co_await std::move(pending_claimed);
  co_return product_result(std::move(claimed));
}

boost::asio::awaitable<ProductResult<bool>> fail_interaction_completion(const ProductService& service, InteractionId id,
                                                                        std::string harness_configuration_name,
                                                                        std::string error) {
  VOSTREK_CO_TRY(mutable_, ensure_interaction_mutable(service, id));
  auto pending_failed = storage::sqlite::interaction_moves::fail_interaction_completion(
      service.store(), id, std::move(harness_configuration_name), std::move(error));
  auto failed = co_await std::move(pending_failed);
  co_return product_result(std::move(failed));
}

boost::asio::awaitable<ProductResult<QueuedStop>> request_interaction_stop(const ProductService& service,
                                                                           std::int64_t thread_id, InteractionId id) {
  namespace stops = storage::sqlite::stops;
  VOSTREK_CO_TRY(mutable_, ensure_interaction_mutable(service, id));
  // This call yields a StorageError, so the macro gets ProductError::from as converter; the guard
  // above already yields a ProductError and needs none.
  VOSTREK_CO_TRY(child, stops::is_agent_child(service.store(), thread_id, id), ProductError::from);
  // The dereference matters: `child` alone would be true after any successful read, even one that
  // answered false.
  if (*child) {
    // The refusal is built as a storage catalog error and converted like a real one, so callers
    // meet it in the same form, with its code and message. Returning before the write means a
    // refused child gets no stop request recorded.
    co_return std::unexpected(ProductError::from(storage::StorageError::catalog(
        CatalogError::invalid(stops::agent_child_stop_code, stops::agent_child_stop_message))));
  }
  auto pending_stop = stops::request_interaction_stop(service.store(), thread_id, id);
  auto stop = co_await std::move(pending_stop);
  co_return product_result(std::move(stop));
}

// There is no import guard and no bool: success says nothing more than that the store accepted the
// call.
boost::asio::awaitable<ProductResult<void>> finish_interaction_stopped(const ProductService& service,
                                                                       InteractionId id) {
  auto pending_stopped = storage::sqlite::interaction_moves::finish_interaction_stopped(service.store(), id);
  auto stopped = co_await std::move(pending_stopped);
  co_return product_result(std::move(stopped));
}

// Both JSON arguments are references that the coroutine uses after its first await, so the caller
// must keep them alive until the result arrives. The acceptance is taken by value, and its strings
// are moved on.
boost::asio::awaitable<ProductResult<void>> accept_interaction_completion(
    const ProductService& service, InteractionId id, CompletionAcceptance acceptance,
    const nlohmann::json& effective_permission_receipt, const nlohmann::json& completion_output) {
  VOSTREK_CO_TRY(mutable_, ensure_interaction_mutable(service, id));
  // Repacks the product struct into the store's own type, which takes over the three strings;
  // `acceptance` must not be read for them afterwards.
  storage::sqlite::interaction_moves::AcceptedCompletion accepted{
      .graph_node_id = acceptance.graph_node_id,
      .harness_configuration_name = std::move(acceptance.harness_configuration_name),
      .harness_configuration_digest = std::move(acceptance.harness_configuration_digest),
      .effective_execution_digest = std::move(acceptance.effective_execution_digest),
  };
  auto pending_done = storage::sqlite::interaction_moves::accept_interaction_completion(
      service.store(), id, std::move(accepted), effective_permission_receipt, completion_output);
  auto done = co_await std::move(pending_done);
  co_return product_result(std::move(done));
}

}  // namespace vostrek::app_server::product
