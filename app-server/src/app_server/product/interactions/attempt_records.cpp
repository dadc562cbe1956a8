#include "app_server/product/interactions/attempt_records.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/service.h"

namespace vostrek::app_server::product {

namespace records = storage::sqlite::attempt_records;

boost::asio::awaitable<ProductResult<std::int64_t>> begin_interaction_attempt(const ProductService& service,
                                                                              BeginInteractionAttempt admission) {
  auto begun = co_await storage::sqlite::attempts::begin_interaction_attempt(service.store(), std::move(admission),
                                                                             service::now());
  co_return product_result(std::move(begun));
}

boost::asio::awaitable<ProductResult<std::int64_t>> record_pre_execution_model_failure(
    const ProductService& service, PreExecutionModelFailure failure) {
  auto recorded = co_await records::record_pre_execution_model_failure(service.store(), std::move(failure));
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<std::int64_t>> record_model_attempt_admission_failure(
    const ProductService& service, BeginInteractionAttempt admission, std::string failure_category,
    bool lease_released) {
  auto recorded = co_await records::record_model_attempt_admission_failure(service.store(), std::move(admission),
                                                                           std::move(failure_category), lease_released);
  co_return product_result(std::move(recorded));
}

boost::asio::awaitable<ProductResult<void>> fail_interaction_completion_with_attempt(const ProductService& service,
                                                                                     AttemptFailure failure) {
  auto failed = co_await records::fail_interaction_completion_with_attempt(service.store(), std::move(failure));
  co_return product_result(std::move(failed));
}

boost::asio::awaitable<ProductResult<void>> accept_interaction_completion_with_attempt(
    const ProductService& service, AttemptCompletion completion, const nlohmann::json& effective_permission_receipt,
    const nlohmann::json& completion_output) {
  records::AttemptAcceptance acceptance{
      .interaction_id = completion.interaction_id,
      .attempt_id = completion.attempt_id,
      .graph_node_id = completion.graph_node_id,
      .harness_configuration_name = std::move(completion.harness_configuration_name),
      .harness_configuration_digest = std::move(completion.harness_configuration_digest),
      .effective_execution_digest = std::move(completion.effective_execution_digest),
      .effective_permission_receipt_json = {},
      .completion_output_json = {},
  };
  auto accepted = co_await records::accept_interaction_completion_with_attempt(
      service.store(), std::move(acceptance), effective_permission_receipt, completion_output);
  co_return product_result(std::move(accepted));
}

boost::asio::awaitable<ProductResult<void>> return_interaction_to_unsent(const ProductService& service,
                                                                         InteractionId id,
                                                                         std::string harness_configuration_name) {
  auto returned =
      co_await records::return_interaction_to_unsent(service.store(), id, std::move(harness_configuration_name));
  co_return product_result(std::move(returned));
}

}  // namespace vostrek::app_server::product
