#pragma once
// Provider onboarding over the stored defaults: whether they form a
// complete setup, and finishing a setup on a projection that must still be
// current. Both run on the caller's session (a read for the status, the
// write for the completion) and never begin, commit or roll back; a refused
// completion leaves nothing of itself once its caller rolls back.
#include <expected>
#include <string_view>

#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct CompleteProviderOnboardingCommand;
struct ProviderOnboardingCompletion;
struct ProviderOnboardingStatus;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// Complete with the resolution, or incomplete with the first blocking
// reason: harness without permission, provider not connected, no family,
// defaults that do not resolve (the resolver's own refusal is not shown).
[[nodiscard]] std::expected<product::ProviderOnboardingStatus, StorageError> provider_onboarding_status_on(
    vostrek::sqlite::Session& session, const PermittedHarnesses& permitted);

// Rebuilds the projection, refuses a stale revision or a choice it does
// not offer, creates or refreshes the family asked for, checks that it
// resolves and saves the three defaults.
[[nodiscard]] std::expected<product::ProviderOnboardingCompletion, StorageError> complete_provider_onboarding_on(
    vostrek::sqlite::Session& session, const product::CompleteProviderOnboardingCommand& command,
    std::string_view default_harness, const PermittedHarnesses& permitted);

}  // namespace vostrek::app_server::storage::sqlite::catalog
