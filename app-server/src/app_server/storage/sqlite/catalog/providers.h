#pragma once
// Provider rows as the outside publishers keep them: the definitions and
// their lifecycle, a new provider created with its first catalog, and each
// catalog publication with the provider's managed family. Each runs on the
// caller's write session and never begins, commits or rolls back, so the
// first refusal leaves the whole request to be rolled back. Refusals are
// Catalog holding CatalogError::Invalid; failed statements Database.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct FamilyPolicyReference;
struct ProviderCatalogSnapshot;
struct ProviderDefinition;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// Applies every definition in list order: new ones inserted (active and
// disconnected), known ones updated under the identity rule and the
// lifecycle moves; each change of state raises the connection generation.
// Leaving "active" passes the removal guard and retires the managed
// families; reaching "tombstoned" waits for running attempts to end.
[[nodiscard]] std::expected<void, StorageError> sync_provider_definitions_on(
    vostrek::sqlite::Session& session, std::span<const product::ProviderDefinition> definitions);

// Inserts a provider that no row names yet, with its models and, with a
// policy and a derived system family, its managed family (the defaults are
// left alone).
[[nodiscard]] std::expected<void, StorageError> create_provider_with_catalog_on(
    vostrek::sqlite::Session& session, const product::ProviderDefinition& definition,
    const product::ProviderCatalogSnapshot& snapshot, std::string_view refreshed_at,
    const std::optional<product::FamilyPolicyReference>& policy);

// Stores a catalog taken under `generation` for an active provider: the
// connection state, every model (unreported ones stay, unavailable), and
// the managed family, repairing the defaults. A connection event raises the
// generation by one.
[[nodiscard]] std::expected<void, StorageError> publish_provider_catalog_on(
    vostrek::sqlite::Session& session, const product::ProviderCatalogSnapshot& snapshot, std::int64_t generation,
    bool connection_event, std::string_view refreshed_at, const std::optional<product::FamilyPolicyReference>& policy);

// The refusal of a publication whose generation is stale.
[[nodiscard]] bool is_connection_superseded(const StorageError& error);

}  // namespace vostrek::app_server::storage::sqlite::catalog
