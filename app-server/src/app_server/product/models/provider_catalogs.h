#pragma once
// What the outside publishers keep current: the provider definitions, a
// new provider created with its first catalog, and each provider's catalog
// with the managed family the product derives from it (never the
// publisher's own).
//
//   auto done = co_await product::publish_provider_catalog(service, std::move(publication));
#include <cstdint>
#include <optional>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/harness_readiness.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/provider_catalog.h"

namespace vostrek::app_server::product {

class ProductService;

async::Awaitable<ProductResult<void>> sync_provider_definitions(const ProductService& service,
                                                                std::vector<ProviderDefinition> definitions);

async::Awaitable<ProductResult<void>> create_provider_with_catalog(const ProductService& service,
                                                                   ProviderDefinition definition,
                                                                   ProviderCatalogSnapshot catalog);

struct ProviderCatalogPublication {
  std::int64_t connection_generation = 0;
  std::optional<ProviderConnectionEvent> connection_event;
  ProviderCatalogSnapshot snapshot;
};

async::Awaitable<ProductResult<void>> publish_provider_catalog(const ProductService& service,
                                                               ProviderCatalogPublication publication);

// Replaces the snapshot's system family by the one the applicable policy
// derives (or, when no model qualifies, sets the no-eligible-models
// reason); the policy, or none for a disconnected snapshot or an adapter
// without one.
async::Awaitable<ProductResult<std::optional<FamilyPolicyReference>>> apply_default_harness_family_policy(
    const ProductService& service, const ProviderDefinition& definition, ProviderCatalogSnapshot& snapshot);

}  // namespace vostrek::app_server::product
