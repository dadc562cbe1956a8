#pragma once
// What the provider onboarding dialog shows for one provider, computed from
// the catalog tables in one pass and sealed with a digest of its own bytes;
// the stored catalog of one active provider; and the configuration digest a
// harness gets once its model rules are edited in the product.
//
// The `_on` functions run every statement on the caller's session (inside
// its transaction) and never begin, commit or roll back. Nothing is written.
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct HarnessModelRules;
struct ProviderCatalogSnapshot;
struct ProviderOnboardingProjection;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// Harness configuration names that have an enabled permission profile.
using PermittedHarnesses = std::set<std::string, std::less<>>;

// The projection for `provider_id`: the provider, one choice per available
// product-visible harness (default harness first, then by label and id),
// the harness to preselect, why the default is not preselected, and what
// blocks onboarding altogether, sealed with its revision digest. Refusals of single models, family members and the
// managed family derivation only shape the projection; a disconnected provider is Catalog
// onboarding_provider_disconnected, a vanished one onboarding_provider_unavailable.
[[nodiscard]] std::expected<product::ProviderOnboardingProjection, StorageError> provider_onboarding_projection_on(
    vostrek::sqlite::Session& session, std::string_view provider_id, std::string_view default_harness,
    const PermittedHarnesses& permitted_harnesses);

// The stored catalog of one active provider, its models by provider order
// then model id (hidden and unavailable ones included), without a system
// family. An unknown or inactive provider is Catalog provider_unknown.
[[nodiscard]] std::expected<product::ProviderCatalogSnapshot, StorageError> provider_catalog_snapshot_on(
    vostrek::sqlite::Session& session, std::string_view provider_id);

// Whether `harness` could run `model_id` of `provider_id` for onboarding:
// Catalog Invalid with the first failing check's code (onboarding_model_unknown,
// harness_not_product_visible, ... model_unavailable), else the stored route
// check.
[[nodiscard]] std::expected<void, StorageError> validate_onboarding_model_on(vostrek::sqlite::Session& session,
                                                                             std::string_view harness,
                                                                             std::string_view provider_id,
                                                                             std::string_view model_id);

// "sha256:" and the hex digest over the base digest text, a zero byte, the
// compact JSON of `rules`, a zero byte and `revision` as 8 little-endian
// bytes.
[[nodiscard]] std::expected<std::string, StorageError> overlay_digest(std::string_view base_digest,
                                                                      const product::HarnessModelRules& rules,
                                                                      std::uint64_t revision);

}  // namespace vostrek::app_server::storage::sqlite::catalog
