#pragma once
// The model settings view: one read of the catalog tables that tells the
// user which harnesses, providers, models and families exist and what can
// run where. Everything here reads; nothing is written, and a provider
// reason the view changes lives in the returned view only.
//
// The functions that take a session run every statement on it and never
// begin, commit or roll back; `SqliteProductStore::load_model_settings`
// wraps `load_model_settings_on` in a plain BEGIN transaction of its own.
#include <expected>
#include <span>
#include <vector>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct FamilyModelSetup;
struct ModelSettings;
struct ProductHarness;
struct Provider;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// The whole view on the caller's session: defaults, harnesses, providers,
// families, families needing model setup, the default family's recovery,
// then harness usability and the provider execution check. The first error
// ends the read and no partial view is returned; a missing preferences row
// fails the view.
[[nodiscard]] std::expected<product::ModelSettings, StorageError> load_model_settings_on(
    vostrek::sqlite::Session& session);

// Enabled managed system families tombstoned for lack of eligible models
// whose active provider is disconnected or stores
// provider_no_eligible_execution_models, by family id.
[[nodiscard]] std::expected<std::vector<product::FamilyModelSetup>, StorageError> load_families_needing_model_setup(
    vostrek::sqlite::Session& session);

// Fills `usableNow`, `usableProviderIds`, `repairProviderIds` and
// `usableFamilyIds` of every harness in place, from three whole-table
// statements joined in memory. An error of the route rule ends it.
[[nodiscard]] std::expected<void, StorageError> project_harness_usability_on(
    vostrek::sqlite::Session& session, std::vector<product::ProductHarness>& harnesses);

// Sets or clears provider_no_available_execution_configurations on each
// connected provider whose reason is absent or that one, by whether some
// available harness of `harnesses` can run one of its visible, available
// models. Other providers keep their stored reason.
[[nodiscard]] std::expected<void, StorageError> check_provider_execution_on(
    vostrek::sqlite::Session& session, std::span<const product::ProductHarness> harnesses,
    std::vector<product::Provider>& providers);

}  // namespace vostrek::app_server::storage::sqlite::catalog
