#pragma once
// Harness configurations as the product changes them: the user's model
// rules of one harness, and the readiness the outside publisher measures.
#include <cstdint>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/harness_readiness.h"

namespace vostrek::app_server::product {

class ProductService;

struct UpdateHarnessModelRulesCommand {
  std::string harness_id;
  std::uint32_t expected_revision = 0;
  HarnessModelRules rules;
};

// Checks the id and the rules before any write, then replaces the rules
// under the revision guard.
async::Awaitable<ProductResult<void>> update_harness_model_rules(const ProductService& service,
                                                                 UpdateHarnessModelRulesCommand command);

async::Awaitable<ProductResult<std::vector<std::string>>> harness_readiness_updates_due(const ProductService& service);

// One batch at a time: the store's readiness lock is held from before the
// write is queued until its commit, and the generations are recorded only
// after it.
async::Awaitable<ProductResult<void>> update_harness_runtime_availability(
    const ProductService& service, std::vector<HarnessRuntimeAvailabilityUpdate> updates);

}  // namespace vostrek::app_server::product
