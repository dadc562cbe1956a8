#pragma once
// The smaller catalog decisions of provider onboarding and provider
// management: whether a chosen family can serve a provider on a harness,
// the incomplete onboarding status, the shape of a provider's lifecycle,
// and the refusals the model settings mutations apply inside their own
// write transactions. Every refusal is StorageError::Catalog holding
// CatalogError::Invalid; a failing statement is Database.
//
// The `_on` functions run on the caller's session and never begin, commit
// or roll back.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct ModelFamilyMember;
struct ModelSettingsDefaults;
struct ProviderCatalogSnapshot;
struct ProviderDefinition;
struct ProviderOnboardingHarness;
struct ProviderOnboardingProjection;
struct ProviderOnboardingResolution;
struct ProviderOnboardingStatus;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// The family's revision and its members that pass the selection check on
// `harness`; onboarding_family_unavailable for a missing, disabled or
// inactive family, onboarding_family_unresolvable unless the family
// resolves on the harness and a passing member belongs to `provider_id`.
[[nodiscard]] std::expected<product::ProviderOnboardingResolution, StorageError> onboarding_resolution_on(
    vostrek::sqlite::Session& session, std::string_view harness, std::string_view provider_id,
    product::ModelFamilyId family);

// Incomplete, with a copy of the defaults and the given blocking reason.
[[nodiscard]] product::ProviderOnboardingStatus provider_onboarding_status(
    const product::ModelSettingsDefaults& defaults, std::string code, std::string message);

// "active" and "removal_pending" without a removal time; "tombstoned" with
// a non-blank one and no credential reference; provider_lifecycle_shape_invalid
// otherwise.
[[nodiscard]] std::expected<void, StorageError> validate_provider_lifecycle_shape(
    const product::ProviderDefinition& definition);

// Completing onboarding, against the projection of the same transaction.

// The chosen harness among the projection's choices, when it is selectable;
// onboarding_harness_incompatible otherwise. Points into `projection`.
[[nodiscard]] std::expected<const product::ProviderOnboardingHarness*, StorageError> selectable_onboarding_harness(
    const product::ProviderOnboardingProjection& projection, std::string_view harness_id);

// An existing family must be listed under the chosen harness;
// onboarding_family_incompatible otherwise.
[[nodiscard]] std::expected<void, StorageError> check_existing_onboarding_family(
    const product::ProviderOnboardingHarness& harness, product::ModelFamilyId family);

// The model ids of the harness's managed family candidate, in member order,
// when the candidate carries this policy id and version;
// onboarding_managed_family_changed otherwise.
[[nodiscard]] std::expected<std::vector<std::string>, StorageError> managed_onboarding_family_models(
    const product::ProviderOnboardingHarness& harness, std::string_view policy_id, std::uint32_t policy_version);

// Every member must be of `provider_id` and among the harness's eligible
// models; onboarding_family_member_incompatible otherwise.
[[nodiscard]] std::expected<void, StorageError> check_new_onboarding_family_members(
    const product::ProviderOnboardingHarness& harness, std::string_view provider_id,
    std::span<const product::ModelFamilyMember> members);

// Updating the defaults.

// harness_unknown for a harness that is missing or not product-visible,
// harness_unavailable for an unavailable one.
[[nodiscard]] std::expected<void, StorageError> check_default_harness_on(vostrek::sqlite::Session& session,
                                                                         std::string_view harness);

// provider_unknown for a missing provider, provider_disconnected for one
// that is not connected and active.
[[nodiscard]] std::expected<void, StorageError> check_default_provider_on(vostrek::sqlite::Session& session,
                                                                          std::string_view provider_id);

// default_family_provider_mismatch when `provider_id` is given and the
// family is an active, enabled system family managed by another provider.
// A custom family, or one not found active and enabled, passes this rule.
[[nodiscard]] std::expected<void, StorageError> check_default_family_provider_on(
    vostrek::sqlite::Session& session, product::ModelFamilyId family, std::optional<std::string_view> provider_id);

// Publishing a provider catalog: the snapshot's reason is exactly
// provider_no_eligible_execution_models, so its managed families are
// tombstoned for recovery.
[[nodiscard]] bool publication_awaits_eligible_models(const product::ProviderCatalogSnapshot& snapshot);

}  // namespace vostrek::app_server::storage::sqlite::catalog
