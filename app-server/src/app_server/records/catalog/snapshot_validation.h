#pragma once
// The one check every provider catalog snapshot passes before the store
// takes it: the snapshot sound in itself, and its system family what the
// product's policy for the provider derives. Pure; any thread.
#include <expected>
#include <optional>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/provider_catalog.h"

namespace vostrek::app_server::product {

// The first failure in a fixed order ends the check: provider id, label,
// then each model completely (id, duplicate id, duplicate order, label,
// availability against reason) before the next, then the system family
// (size, empty accepted at once, key and name, policy given, derivation,
// same ids in the same order). `policy` is none when no policy applies; it
// is only looked at for a system family that lists model ids. Failures of
// the stable-id rule and of the derivation come back unchanged.
std::expected<void, CatalogError> validate_provider_snapshot(const ProviderCatalogSnapshot& snapshot,
                                                             const std::optional<FamilyPolicyReference>& policy);

}  // namespace vostrek::app_server::product
