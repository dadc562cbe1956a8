/*
 * Opens and closes attempt records by passing each operation to one store call and mapping its
 * outcome to a product result. Most functions are coroutines that move their argument into the
 * store's awaitable, await it and return, so the service they refer to must live until they run.
 * Acceptance goes another way: a plain function gathers the values and a helper coroutine owns
 * copies of them during the write. A caller whose failure or acceptance is refused can pass the
 * error to attempt_already_closed to tell a lost race from a real storage failure.
 */
#include "app_server/product/interactions/attempt_records.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/service.h"

namespace vostrek::app_server::product {

namespace records = storage::sqlite::attempt_records;

namespace {

// Over its own copies: the run's records need not outlive the write.
boost::asio::awaitable<ProductResult<void>> attempt_records_accept(storage::sqlite::SqliteProductStore store,
                                                                   records::AttemptAcceptance acceptance,
                                                                   nlohmann::json effective_permission_receipt,
                                                                   nlohmann::json completion_output) {
  // The two JSON values are passed as this coroutine's own parameters, so they stay in its frame
  // until the await below has finished. The acceptance has no later use here and is moved.
  auto accepting = records::accept_interaction_completion_with_attempt(store, std::move(acceptance),
                                                                       effective_permission_receipt, completion_output);
  auto accepted = co_await std::move(accepting);
  co_return product_result(std::move(accepted));
}

}  // namespace

boost::asio::awaitable<ProductResult<std::int64_t>> begin_interaction_attempt(const ProductService& service,
                                                                              BeginInteractionAttempt admission) {
  // The start time is taken when this coroutine runs, not when its awaitable is created, so an
  // awaitable left waiting before it is run does not start the record early.
  auto pending_begun =
      storage::sqlite::attempts::begin_interaction_attempt(service.store(), std::move(admission), service::now());
  auto begun = co_await std::move(pending_begun);
  co_return product_result(std::move(begun));
}

boost::asio::awaitable<ProductResult<std::int64_t>> record_pre_execution_model_failure(
    const ProductService& service, PreExecutionModelFailure failure) {
  auto pending_recorded = records::record_pre_execution_model_failure(service.store(), std::move(failure));
  auto recorded = co_await std::move(pending_recorded);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<std::int64_t>> record_model_attempt_admission_failure(
    const ProductService& service, BeginInteractionAttempt admission, std::string failure_category,
    bool lease_released) {
  // `lease_released` is passed on just as the caller states it, and nothing here checks it against
  // the lease. The caller must therefore know whether the lease was given back before it calls.
  auto pending_recorded = records::record_model_attempt_admission_failure(service.store(), std::move(admission),
                                                                          std::move(failure_category), lease_released);
  auto recorded = co_await std::move(pending_recorded);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<std::int64_t>> record_quarantined_admission_failure(
    const ProductService& service, BeginInteractionAttempt admission, std::string failure_category,
    std::string quarantine) {
  auto pending_recorded = records::record_quarantined_admission_failure(
      service.store(), std::move(admission), std::move(failure_category), std::move(quarantine));
  auto recorded = co_await std::move(pending_recorded);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<void>> fail_interaction_completion_with_attempt(const ProductService& service,
                                                                                     AttemptFailure failure) {
  auto pending_failed = records::fail_interaction_completion_with_attempt(service.store(), std::move(failure));
  auto failed = co_await std::move(pending_failed);
  co_return product_result(std::move(failed));
}

// Narrows the error in three steps: it must be a storage error, then an IncompatibleSchema
// refusal, then carry exactly the store's attempt_not_running text. An error of another kind, or
// the same kind of refusal with different text, answers false.
bool attempt_already_closed(const ProductError& error) {
  const auto* storage = error.get_if<ProductError::Storage>();
  if (!storage) return false;
  const auto* refused = storage->error.get_if<storage::StorageError::IncompatibleSchema>();
  // The text is what tells this refusal from others of its kind, so the store's message and this
  // test must keep sharing the one constant. A reworded copy in either place would make a lost
  // race look like a storage failure.
  return refused && refused->text == records::attempt_not_running;
}

// This is not a coroutine: its body runs at the call and only the write waits for the await. The
// caller's service and both JSON values may therefore go away once the call has returned, even if
// the awaitable is run later.
boost::asio::awaitable<ProductResult<void>> accept_interaction_completion_with_attempt(
    const ProductService& service, AttemptCompletion completion, const nlohmann::json& effective_permission_receipt,
    const nlohmann::json& completion_output) {
  // The ids are plain numbers and are copied, while the strings are moved out of `completion`,
  // which is this function's own value and is not read again.
  records::AttemptAcceptance acceptance;
  acceptance.interaction_id = completion.interaction_id;
  acceptance.attempt_id = completion.attempt_id;
  acceptance.graph_node_id = completion.graph_node_id;
  acceptance.harness_configuration_name = std::move(completion.harness_configuration_name);
  acceptance.harness_configuration_digest = std::move(completion.harness_configuration_digest);
  acceptance.effective_execution_digest = std::move(completion.effective_execution_digest);
  // The JSON references are copied into the helper's parameters here, before anything is
  // suspended. Turning this function into a coroutine would delay that copy until the awaitable
  // runs and bring back the need for the caller's values to outlive the call.
  return attempt_records_accept(service.store(), std::move(acceptance), effective_permission_receipt,
                                completion_output);
}

boost::asio::awaitable<ProductResult<void>> return_interaction_to_unsent(const ProductService& service,
                                                                         InteractionId id,
                                                                         std::string harness_configuration_name) {
  auto pending_returned =
      records::return_interaction_to_unsent(service.store(), id, std::move(harness_configuration_name));
  auto returned = co_await std::move(pending_returned);
  co_return product_result(std::move(returned));
}

}  // namespace vostrek::app_server::product
