/*
 * Answers questions about which model a harness would run by asking the catalog store and
 * reshaping what it returns. The resolving functions share one store call that yields a pair, the
 * plan and the orchestrator's selection: one caller keeps both, one keeps the selection, and
 * validation keeps only success or failure. Nothing is cached here, so each call sees the store as
 * it is at that moment.
 */
#include "app_server/product/models/model_catalog.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"

namespace vostrek::app_server::product {

namespace {

// Every condition must hold. An available harness with no rules but a single compatible provider
// id already answers false, because its model is then picked through the catalog.
bool runs_configuration_model(const ProductHarness& harness, std::string_view name) {
  return harness.id == name && harness.available && !harness.model_rules && harness.compatible_provider_ids.empty() &&
         harness.model_compatibility.empty();
}

}  // namespace

// The name is held by reference and read after the settings have loaded, so the caller must keep
// the string alive until the awaitable finishes.
boost::asio::awaitable<ProductResult<bool>> harness_uses_configuration_model(
    const ProductService& service, const std::string& harness_configuration_name) {
  auto settings = co_await service.store().load_model_settings();
  if (!settings) co_return std::unexpected(ProductError::from(std::move(settings.error())));
  for (const auto& harness : settings->harnesses) {
    if (runs_configuration_model(harness, harness_configuration_name)) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<ProductResult<void>> validate_interaction_model_selection(
    const ProductService& service, const std::string& harness_configuration_name,
    const InteractionModelSelection& selection) {
  // The resolver takes its arguments by value and uses them up, so it is given copies and the
  // caller's objects stay as they were.
  std::string name = harness_configuration_name;
  InteractionModelSelection copy = selection;
  auto resolved = co_await resolve_model_selection(service, std::move(name), std::move(copy));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return ProductResult<void>{};
}

boost::asio::awaitable<ProductResult<ModelSelection>> resolve_model_selection(const ProductService& service,
                                                                              std::string harness_configuration_name,
                                                                              InteractionModelSelection selection) {
  // The name is passed without a move because the answer below needs it again; the selection is
  // not used afterwards and can be given away.
  auto resolved =
      co_await service.store().resolve_execution_model_plan(harness_configuration_name, std::move(selection));
  if (!resolved) co_return std::unexpected(ProductError::from(std::move(resolved.error())));
  // `second` is the orchestrator's selection and `first` the plan, which is dropped here. `chosen`
  // refers into `resolved`, so its texts can be moved out while that local lives.
  ExecutionModelSelection& chosen = resolved->second;
  co_return ModelSelection{.harness_id = std::move(harness_configuration_name),
                           .family_id = chosen.family_id,
                           .provider_id = std::move(chosen.provider_id),
                           .model_id = std::move(chosen.model_id)};
}

boost::asio::awaitable<ProductResult<storage::sqlite::catalog::ResolvedExecutionModelPlan>>
resolve_execution_model_plan(const ProductService& service, std::string harness_configuration_name,
                             InteractionModelSelection selection) {
  auto resolving =
      service.store().resolve_execution_model_plan(std::move(harness_configuration_name), std::move(selection));
  // An awaitable can be awaited once and cannot be copied, so a named one has to be moved into the
  // co_await.
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(ProductError::from(std::move(resolved.error())));
  co_return std::move(*resolved);
}

boost::asio::awaitable<ProductResult<ExecutionHarnessPolicy>> execution_harness_policy(
    const ProductService& service, const std::string& harness_configuration_name) {
  auto policy = co_await service.store().load_execution_harness_policy(harness_configuration_name);
  if (!policy) co_return std::unexpected(ProductError::from(std::move(policy.error())));
  co_return std::move(*policy);
}

}  // namespace vostrek::app_server::product
