#pragma once
// Model selections and execution plans over the catalog store (the records
// are in records/catalog/execution_plan.h), whose refusals pass through
// unchanged: every failure is Storage holding the store's error.
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"

namespace vostrek::app_server::product {

class ProductService;

// True when the model settings view shows this harness available, without
// model rules and without any provider or model compatibility: it runs
// the model of its own configuration. Unknown and hidden names answer
// false.
async::Awaitable<ProductResult<bool>> harness_uses_configuration_model(const ProductService& service,
                                                                       const std::string& harness_configuration_name);
// Resolves the selection and drops the answer.
async::Awaitable<ProductResult<void>> validate_interaction_model_selection(
    const ProductService& service, const std::string& harness_configuration_name,
    const InteractionModelSelection& selection);
// The selection the user will see: the resolved family's orchestrator,
// not necessarily the provider and model the selection named.
async::Awaitable<ProductResult<ModelSelection>> resolve_model_selection(const ProductService& service,
                                                                        std::string harness_configuration_name,
                                                                        InteractionModelSelection selection);
// The plan (schemaVersion 2) and the orchestrator's checked selection. The
// names are taken by value: a caller names this call before awaiting it,
// and a selection built in that statement is gone by the time it runs.
async::Awaitable<ProductResult<storage::sqlite::catalog::ResolvedExecutionModelPlan>> resolve_execution_model_plan(
    const ProductService& service, std::string harness_configuration_name, InteractionModelSelection selection);
// The execution policy of a product-visible, available harness.
async::Awaitable<ProductResult<ExecutionHarnessPolicy>> execution_harness_policy(
    const ProductService& service, const std::string& harness_configuration_name);

}  // namespace vostrek::app_server::product
